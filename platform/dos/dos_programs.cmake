# The two DOS programs from one platform layer: dos/TARVINO.EXE (build word "DOS") and
# dpmi32/TARVINO.EXE (build word "DPMI32"), each the extender's stub with the program behind it.
add_library(tarvino_dos_runtime OBJECT
  platform/dos/runtime/crt0.c platform/dos/runtime/syscalls.c platform/dos/runtime/dos_calls.c)
target_include_directories(tarvino_dos_runtime PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(tarvino_dos_runtime PRIVATE -O2 -Wall -Wextra)

find_program(NASM_PROGRAM nasm REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(DOS_EXTENDER_DIR ${CMAKE_SOURCE_DIR}/platform/dos/extender)
set(DOS_STUB ${CMAKE_BINARY_DIR}/stub.exe)
add_custom_command(OUTPUT ${DOS_STUB}
  COMMAND ${NASM_PROGRAM} -f bin -I ${CMAKE_SOURCE_DIR}/platform/dos/ -o ${DOS_STUB}
          ${DOS_EXTENDER_DIR}/stub.asm
  DEPENDS ${DOS_EXTENDER_DIR}/stub.asm ${CMAKE_SOURCE_DIR}/platform/dos/extender_abi.inc
  COMMENT "DOS extender stub")

foreach(kind dos dpmi32)
  add_executable(tarvino_${kind}.elf driver/main.cpp platform/dos/platform_dos.cpp
                 $<TARGET_OBJECTS:tarvino_dos_runtime>)
  target_link_libraries(tarvino_${kind}.elf PRIVATE tarvino_core)
  target_link_options(tarvino_${kind}.elf PRIVATE
                      -Wl,-Map=${CMAKE_BINARY_DIR}/tarvino_${kind}.map)
  set(out ${CMAKE_BINARY_DIR}/${kind}/TARVINO.EXE)
  set(stripped ${CMAKE_BINARY_DIR}/tarvino_${kind}.stripped)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/${kind}
    COMMAND ${CMAKE_STRIP} -o ${stripped} $<TARGET_FILE:tarvino_${kind}.elf>
    COMMAND ${Python3_EXECUTABLE} ${DOS_EXTENDER_DIR}/glue.py ${DOS_STUB} ${stripped} ${out}
    DEPENDS tarvino_${kind}.elf ${DOS_STUB} ${DOS_EXTENDER_DIR}/glue.py
    COMMENT "DOS program ${kind}/TARVINO.EXE")
  add_custom_target(tarvino_${kind} ALL DEPENDS ${out})
endforeach()
target_compile_definitions(tarvino_dos.elf PRIVATE TARVINO_DOS16)

# Test programs for the fault path (tests/e2e/dos_faults.py): dos/FAULTS.EXE, dpmi32/FAULTS.EXE.
foreach(kind dos dpmi32)
  add_executable(faults_${kind}.elf tests/dos/fault_probe.cpp platform/dos/platform_dos.cpp
                 $<TARGET_OBJECTS:tarvino_dos_runtime>)
  target_link_libraries(faults_${kind}.elf PRIVATE tarvino_core)
  set(out ${CMAKE_BINARY_DIR}/${kind}/FAULTS.EXE)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/${kind}
    COMMAND ${Python3_EXECUTABLE} ${DOS_EXTENDER_DIR}/glue.py ${DOS_STUB}
            $<TARGET_FILE:faults_${kind}.elf> ${out}
    DEPENDS faults_${kind}.elf ${DOS_STUB} ${DOS_EXTENDER_DIR}/glue.py
    COMMENT "DOS test program ${kind}/FAULTS.EXE")
  add_custom_target(faults_${kind} ALL DEPENDS ${out})
endforeach()
target_compile_definitions(faults_dos.elf PRIVATE TARVINO_DOS16)

# The programs with the test-only cut in their run time (tests/e2e/dos_sweep.py): dos/TARVCUT.EXE,
# dpmi32/TARVCUT.EXE. Not shipped: the release programs are built from the run time without it.
add_library(tarvino_dos_runtime_cut OBJECT
  platform/dos/runtime/crt0.c platform/dos/runtime/syscalls.c platform/dos/runtime/dos_calls.c)
target_include_directories(tarvino_dos_runtime_cut PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(tarvino_dos_runtime_cut PRIVATE -O2 -Wall -Wextra)
target_compile_definitions(tarvino_dos_runtime_cut PRIVATE TARVINO_DOS_CUT)
foreach(kind dos dpmi32)
  add_executable(cut_${kind}.elf driver/main.cpp platform/dos/platform_dos.cpp
                 $<TARGET_OBJECTS:tarvino_dos_runtime_cut>)
  target_link_libraries(cut_${kind}.elf PRIVATE tarvino_core)
  set(out ${CMAKE_BINARY_DIR}/${kind}/TARVCUT.EXE)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/${kind}
    COMMAND ${Python3_EXECUTABLE} ${DOS_EXTENDER_DIR}/glue.py ${DOS_STUB}
            $<TARGET_FILE:cut_${kind}.elf> ${out}
    DEPENDS cut_${kind}.elf ${DOS_STUB} ${DOS_EXTENDER_DIR}/glue.py
    COMMENT "DOS test program ${kind}/TARVCUT.EXE")
  add_custom_target(cut_${kind} ALL DEPENDS ${out})
endforeach()
target_compile_definitions(cut_dos.elf PRIVATE TARVINO_DOS16)
