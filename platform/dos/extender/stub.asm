; The DOS extender: an MZ stub that loads the static 32-bit ELF appended to it into extended
; memory and runs it in flat 32-bit protected mode (interface: ../extender_abi.h).
;
; Modes, tried in this order:
;   DPMI client  when INT 2Fh AX=1687h finds a host (ring 3, memory from DPMI 0501h, or under a
;                1.0 host from 0504h with the page below the stack taken out by 0507h);
;   raw          when the CPU is in real mode: own GDT/IDT/TSS and page tables, memory and A20
;                from XMS;
;   VCPI client  in V86 mode under an EMS manager that offers VCPI: as raw, but the switches
;                go through the server and its page table maps the first 4 MiB.
; In V86 mode without either the program ends with a message (exit code 255).
;
; Raw and VCPI: the program runs in ring 3 with IOPL 3 (port I/O, CLI/STI allowed, as under
; most DPMI hosts) and paging on: linear memory is mapped one to one, but only the first MiB
; and HMA, and the program's image, stack and heap. So the program's null page (its near
; addresses below the image, except the window onto the first MiB) and a guard page between
; the image and the stack fault, and a stack overflow is a page fault handled on the ring-0
; stack. The extender's entries are reached through call gates.
;
; Protected mode runs with interrupts enabled. In raw and VCPI mode every hardware interrupt
; is reflected to its real-mode handler (the PIC is left as found, so IRQ 0-7 share vectors
; 8-15 with processor exceptions; the PIC's in-service register tells them apart), which keeps
; the BIOS tick count and the keyboard buffer right. Real-mode services are reached by
; switching to real (or V86) mode, or through DPMI 0300h; the transfer buffer and all of the
; extender's data live in this stub's own block of conventional memory.
;
; Build: nasm -f bin -I platform/dos/ stub.asm -o stub.exe; then glue.py appends the ELF
; (glue.py --build does both).

%include "extender_abi.inc"

PROG_STACK      equ 256*1024        ; the program's stack, after its image
XFER_SIZE       equ 32768
RM_STACK_SIZE   equ 4096
MIN_HEAP        equ 64*1024
MAX_PHDRS       equ 16
DPMI_MAX_MEM    equ 256*1024*1024   ; a host may offer its whole virtual memory

; Raw-mode selectors. In DPMI mode the sel_* variables hold the host's ones.
SEL_CS32        equ 08h             ; extender code, base = stub, 32-bit
SEL_DS32        equ 10h             ; extender data, base = stub, 4 GiB
SEL_CS16        equ 18h             ; extender code, 16-bit, 64 KiB (the way back to real mode)
SEL_DS16        equ 20h             ; real-mode-like data, 64 KiB
SEL_PCS         equ 2Bh             ; program code, ring 3, base = load address - link address
SEL_PDS         equ 33h             ; program data, ring 3, same base
SEL_FLAT        equ 38h             ; linear addresses (building the page tables)
SEL_TSS         equ 40h
SEL_GATE_RI     equ 4Bh             ; call gates for the program: realInt, exit, biosTicks
SEL_GATE_EXIT   equ 53h
SEL_GATE_TICKS  equ 5Bh
SEL_VCPI        equ 60h             ; the VCPI server's code (then two more of its own)

; mode-independent state bits in `undo` (what exit must take back)
U_HOOKS         equ 1
U_XMS_ALLOC     equ 2
U_XMS_LOCK      equ 4
U_A20           equ 8
U_FILE          equ 10h
U_PIC           equ 20h
U_DPMI_MEM      equ 40h

bits 16

; ---------------------------------------------------------------------------------------------
; MZ header (32 bytes; not loaded). The load module is the code and data below; the bss is
; given by minalloc. The ELF follows the file's end as given here.
section header start=0 vstart=0
mz_header:
        db 'MZ'
        dw FILE_SIZE % 512                  ; bytes in the last page
        dw (FILE_SIZE + 511) / 512          ; pages
        dw 0                                ; relocations
        dw 2                                ; header paragraphs
        dw BSS_PARAS                        ; minalloc
        dw BSS_PARAS                        ; maxalloc: exactly what is needed
        dw 0                                ; ss (relative)
        dw rm_stack_top                     ; sp
        dw 0                                ; checksum
        dw start                            ; ip
        dw 0                                ; cs (relative)
        dw 1Ch                              ; relocation table
        dw 0                                ; overlay
        dd 0

section .text start=32 vstart=0 align=16
text_start:

; ---------------------------------------------------------------------------------------------
; Data with initial values

elf_offset      dd FILE_SIZE                ; where the ELF starts in our file

; the sel_* words are read through CS (code descriptors are readable)
sel_cs32        dw SEL_CS32
sel_ds32        dw SEL_DS32
sel_pcs         dw SEL_PCS
sel_pds         dw SEL_PDS

rm_int_fn       dd raw_rm_int               ; PM: simulate the real-mode interrupt in rm_vector
exit_fn         dd raw_exit                 ; PM: end the program with exit_code
rm_call_fn      dd raw_rm_call              ; PM: run the real-mode routine at rm_proc

align 8
gdt:
        dq 0
        dw 0FFFFh, 0                        ; 08h CS32: base patched, 4 GiB
        db 0, 9Ah, 0CFh, 0
        dw 0FFFFh, 0                        ; 10h DS32
        db 0, 92h, 0CFh, 0
        dw 0FFFFh, 0                        ; 18h CS16, 64 KiB
        db 0, 9Ah, 00h, 0
        dw 0FFFFh, 0                        ; 20h DS16, 64 KiB
        db 0, 92h, 00h, 0
        dw 0FFFFh, 0                        ; 28h program code, ring 3
        db 0, 0FAh, 0CFh, 0
        dw 0FFFFh, 0                        ; 30h program data, ring 3
        db 0, 0F2h, 0CFh, 0
        dw 0FFFFh, 0                        ; 38h flat data, base 0
        db 0, 92h, 0CFh, 0
        dw 103, 0                           ; 40h TSS: the ring-0 stack
        db 0, 89h, 0, 0
        dw pm_realInt, SEL_CS32             ; 48h call gates, ring 3 may call
        db 0, 0ECh
        dw 0
        dw pm_exit, SEL_CS32                ; 50h
        db 0, 0ECh
        dw 0
        dw pm_biosTicks, SEL_CS32           ; 58h
        db 0, 0ECh
        dw 0
        dq 0, 0, 0                          ; 60h, 68h, 70h: the VCPI server's descriptors
gdt_end:

gdtr            dw gdt_end - gdt - 1
                dd 0                        ; linear base, patched
pm_idtr         dw 256*8 - 1
                dd 0
rm_idtr         dw 3FFh
                dd 0

; exception entry points 0..31, and the slave PIC's vectors 70h..77h (for the IDT)
exc_table:
%assign v 0
%rep 32
        dw exc_ %+ v
%assign v v+1
%endrep
irq_table:
%assign v 0
%rep 8
        dw irq_ %+ v
%assign v v+1
%endrep

info:
istruc ExtenderInfo
  at ExtenderInfo.version,      dd EXTENDER_ABI_VERSION
  at ExtenderInfo.mode,         dd EXTENDER_MODE_RAW
  at ExtenderInfo.xferSize,     dd XFER_SIZE
iend

; texts (German, code page 437)
msg_386         db 'Dieses Programm braucht einen 80386 oder neuer.', 13, 10, 0
msg_open        db 'Die Programmdatei l', 84h, 'sst sich nicht ', 94h, 'ffnen.', 13, 10, 0
msg_elf         db 'Die Programmdatei ist besch', 84h, 'digt.', 13, 10, 0
msg_v86         db 'Der Prozessor l', 84h, 'uft im virtuellen 8086-Modus, und weder DPMI noch VCPI'
                db ' ist da.'
                db 13, 10, 0
msg_vcpi        db 'Der VCPI-Server hat eine Anforderung abgelehnt.', 13, 10, 0
msg_vcpi_pic    db 'Der Interrupt-Controller liegt nicht auf den Vektoren 08h und 70h.', 13, 10, 0
msg_xms         db 'Kein XMS-Treiber vorhanden.', 13, 10, 0
msg_mem         db 'Zu wenig Erweiterungsspeicher.', 13, 10, 0
msg_a20         db 'Die A20-Leitung l', 84h, 'sst sich nicht einschalten.', 13, 10, 0
msg_dpmi        db 'Der DPMI-Host hat eine Anforderung abgelehnt.', 13, 10, 0
msg_read        db 'Die Programmdatei l', 84h, 'sst sich nicht lesen.', 13, 10, 0
msg_fault       db 'Ausnahme '
msg_fault_vec   db 'XX bei '
msg_fault_eip   db 'XXXXXXXX, Fehlercode '
msg_fault_err   db 'XXXX', 13, 10
msg_fault_len   equ $ - msg_fault
msg_break       db 'Abbruch', 13, 10
msg_break_len   equ $ - msg_break

; ---------------------------------------------------------------------------------------------
; Real-mode start

start:
        mov bx, es
        mov ax, cs
        mov ds, ax
        mov es, ax
        cld
        mov di, xfer_buf + XFER_SIZE        ; DOS does not clear the bss
        mov cx, bss_end - (xfer_buf + XFER_SIZE)
        xor al, al
        rep stosb
        mov [psp_seg], bx
        ; An 8086 keeps flag bits 12-15 set, a 286 in real mode keeps them clear.
        pushf
        pop ax
        and ax, 0FFFh
        push ax
        popf
        pushf
        pop ax
        and ax, 0F000h
        cmp ax, 0F000h
        je .no386
        mov ax, 7000h
        push ax
        popf
        pushf
        pop ax
        test ax, 7000h
        jnz .is386
.no386:
        mov si, msg_386
        call rm_print
        mov ax, 4CFFh
        int 21h
.is386:
        ; IF on, NT off: an IRET in protected mode must not attempt a task return.
        push dword 202h
        popfd
        movzx eax, word [psp_seg]
        mov [info + ExtenderInfo.pspSegment], eax
        mov es, ax                          ; a DPMI host replaces PSP:2Ch with a selector
        movzx eax, word [es:2Ch]
        mov [info + ExtenderInfo.environmentSegment], eax
        push ds
        pop es
        mov ax, cs
        mov [rm_cs], ax
        movzx eax, ax
        shl eax, 4
        mov [stub_lin], eax
        mov ax, cs
        add ax, TEXT_SIZE / 16              ; xfer_buf
        movzx eax, ax
        mov [info + ExtenderInfo.xferSegment], eax

        mov ah, 0Fh                         ; the video mode, to restore it at the end
        int 10h
        mov [video_mode], al

        fninit                              ; FPU present?
        mov word [scratch], 5A5Ah
        fnstsw [scratch]
        cmp word [scratch], 0
        jne .nofpu
        or dword [info + ExtenderInfo.cpuFlags], EXTENDER_CPU_FPU
.nofpu:
        call rm_open_elf

        ; a DPMI host?
        mov ax, 1687h
        int 2Fh
        test ax, ax
        jnz .no_dpmi
        test bl, 1
        jz .no_dpmi
        jmp dpmi_start
.no_dpmi:
%ifndef FORCE_VCPI                          ; (set for the check against a stand-in server)
        smsw ax
        test al, 1
        jz raw_start
%endif
        call rm_vcpi_present
        jnc vcpi_start
        mov si, msg_v86
        jmp rm_fail

; Opens our own file (its path follows the environment), reads and checks the ELF header and
; the program headers, and finds the span [load_lo, load_hi) of the PT_LOADs.
rm_open_elf:
        mov es, [psp_seg]
        mov es, [es:2Ch]
        xor di, di
        cmp byte [es:0], 0
        jne .scan
        mov di, 3                           ; empty environment: count word, then the path
        jmp .path
.scan:
        cmp word [es:di], 0
        je .end
        inc di
        cmp di, 8000h
        jb .scan
        jmp .bad_open
.end:
        add di, 4
.path:
        push ds
        push es
        pop ds
        mov dx, di
        mov ax, 3D00h
        int 21h
        pop ds
        jc .bad_open
        mov [file_handle], ax
        or byte [undo], U_FILE
        mov eax, [elf_offset]
        call rm_seek
        mov dx, ehdr
        mov cx, 52
        call rm_read
        jc .bad_elf
        cmp dword [ehdr], 464C457Fh         ; 7Fh 'ELF'
        jne .bad_elf
        cmp word [ehdr + 4], 0101h          ; 32-bit, little endian
        jne .bad_elf
        cmp dword [ehdr + 16], 00030002h    ; ET_EXEC, EM_386
        jne .bad_elf
        mov ax, [ehdr + 44]                 ; e_phnum
        mov [phnum], ax
        test ax, ax
        jz .bad_elf
        cmp ax, MAX_PHDRS
        ja .bad_elf
        cmp word [ehdr + 42], 32            ; e_phentsize
        jne .bad_elf
        mov eax, [elf_offset]
        add eax, [ehdr + 28]                ; e_phoff
        call rm_seek
        mov cx, [phnum]
        shl cx, 5
        mov dx, phdrs
        call rm_read
        jc .bad_elf
        mov eax, [ehdr + 24]
        mov [entry], eax
        ; span of the PT_LOADs
        mov dword [load_lo], 0FFFFFFFFh
        mov dword [load_hi], 0
        mov si, phdrs
        mov cx, [phnum]
.ph:
        cmp dword [si], 1                   ; PT_LOAD
        jne .next
        mov eax, [si + 8]                   ; p_vaddr
        mov edx, [si + 16]                  ; p_filesz
        cmp edx, [si + 20]                  ; p_memsz
        ja .bad_elf
        cmp eax, [load_lo]
        jae .lo_ok
        mov [load_lo], eax
.lo_ok:
        add eax, [si + 20]
        jc .bad_elf
        cmp eax, [load_hi]
        jbe .next
        mov [load_hi], eax
.next:
        add si, 32
        loop .ph
        mov eax, [load_lo]
        cmp eax, [load_hi]
        jae .bad_elf
        and eax, 0FFFFF000h
        mov [load_lo], eax
        mov eax, [load_hi]
        add eax, 0FFFh
        jc .bad_elf
        and eax, 0FFFFF000h
        mov [load_hi], eax
        mov eax, [entry]
        cmp eax, [load_lo]
        jb .bad_elf
        cmp eax, [load_hi]
        jae .bad_elf
        ret
.bad_open:
        mov si, msg_open
        jmp rm_fail
.bad_elf:
        mov si, msg_elf
        jmp rm_fail

; eax = file position
rm_seek:
        mov dx, ax
        shr eax, 16
        mov cx, ax
        mov ax, 4200h
        mov bx, [file_handle]
        int 21h
        ret

; ds:dx, cx bytes; CF on error or short read
rm_read:
        push cx
        mov ah, 3Fh
        mov bx, [file_handle]
        int 21h
        pop cx
        jc .ret
        cmp ax, cx
        jne .short
        clc
.ret:   ret
.short: stc
        ret

; Writes the zero-terminated text at ds:si to standard error.
rm_print:
        mov dx, si
        xor cx, cx
.len:   lodsb
        test al, al
        jz .out
        inc cx
        jmp .len
.out:   mov ah, 40h
        mov bx, 2
        int 21h
        ret

; Prints the text at ds:si, takes back what was set up and ends with 255.
rm_fail:
        call rm_print
        mov byte [exit_code], 255
        jmp rm_exit

; Takes back everything recorded in `undo`, then ends with exit_code. Real mode, DS = CS.
rm_exit:
        mov ax, cs
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, rm_stack_top
        sti
        cld
        test byte [undo], U_HOOKS
        jz .hooks_done
        push ds
        lds dx, [old_int1b]
        mov ax, 251Bh
        int 21h
        pop ds
        push ds
        lds dx, [old_int23]
        mov ax, 2523h
        int 21h
        pop ds
        push ds
        lds dx, [old_int24]
        mov ax, 2524h
        int 21h
        pop ds
.hooks_done:
        test byte [undo], U_PIC
        jz .pic_done
        cli
        mov al, [pic_mask1]
        out 21h, al
        mov al, [pic_mask2]
        out 0A1h, al
        sti
.pic_done:
        test byte [undo], U_A20
        jz .a20_done
        mov ah, 06h                         ; local disable A20
        call far [xms_entry]
.a20_done:
        test byte [undo], U_XMS_LOCK
        jz .lock_done
        mov ah, 0Dh
        mov dx, [xms_handle]
        call far [xms_entry]
.lock_done:
        test byte [undo], U_XMS_ALLOC
        jz .alloc_done
        mov ah, 0Ah
        mov dx, [xms_handle]
        call far [xms_entry]
.alloc_done:
        test byte [undo], U_FILE
        jz .file_done
        mov ah, 3Eh
        mov bx, [file_handle]
        int 21h
.file_done:
        mov byte [undo], 0
        mov ah, 0Fh
        int 10h
        cmp al, [video_mode]
        je .video_done
        mov al, [video_mode]
        mov ah, 0
        int 10h
.video_done:
        mov al, [exit_code]
        mov ah, 4Ch
        int 21h

; Real-mode handlers installed while the program runs.
rm_int1b:                                   ; Ctrl+Break key
rm_int23:                                   ; DOS saw Ctrl+C or Ctrl+Break
        mov byte [cs:break_flag], 1
        iret
rm_int24:                                   ; critical error: fail the call
        mov al, 3
        iret

; ---------------------------------------------------------------------------------------------
; Raw mode over XMS

raw_start:
        call rm_xms_setup
        call rm_tables
        cli
        push dword 0                        ; IF, NT, IOPL off
        popfd
        o32 lgdt [gdtr]
        o32 lidt [pm_idtr]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword SEL_CS32:pm_start

; XMS memory for the program (all of the largest free block, locked), A20 on, and the layout:
; page directory and tables at the block's start, then the image, a guard page, the stack and
; the heap. Ends the program with a message when something is missing.
rm_xms_setup:
        mov ax, 4300h
        int 2Fh
        cmp al, 80h
        mov si, msg_xms
        jne rm_fail
        mov ax, 4310h
        int 2Fh
        mov [xms_entry], bx
        mov [xms_entry + 2], es
        push ds
        pop es
        mov ah, 00h
        call far [xms_entry]
        cmp ah, 3
        jb .xms2
        mov ah, 88h                         ; largest free block, KiB in eax
        xor bl, bl
        call far [xms_entry]
        test bl, bl
        jnz .nomem
        mov [xms_kb], eax
        mov edx, eax
        mov ah, 89h
        call far [xms_entry]
        jmp .alloced
.xms2:
        mov ah, 08h
        call far [xms_entry]
        movzx eax, ax
        mov [xms_kb], eax
        mov dx, ax
        mov ah, 09h
        call far [xms_entry]
.alloced:
        cmp ax, 1
        jne .nomem
        mov [xms_handle], dx
        or byte [undo], U_XMS_ALLOC
        mov ah, 0Ch
        mov dx, [xms_handle]
        call far [xms_entry]
        cmp ax, 1
        jne .nomem
        or byte [undo], U_XMS_LOCK
        shl edx, 16
        mov dx, bx
        mov [block_lin], edx
        mov ah, 05h
        call far [xms_entry]
        cmp ax, 1
        mov si, msg_a20
        jne rm_fail
        or byte [undo], U_A20

        ; layout: page directory and tables, image, guard page, stack, heap to the block's end
        mov eax, [block_lin]
        add eax, 0FFFh
        and eax, 0FFFFF000h
        mov [pd_lin], eax
        mov ebx, [xms_kb]
        shl ebx, 10
        add ebx, [block_lin]                ; end of the block
        jc .nomem
        and ebx, 0FFFFF000h
        mov [map_hi], ebx
        mov ecx, ebx
        add ecx, 3FFFFFh
        jc .nomem
        shr ecx, 22
        mov [pt_count], ecx
        inc ecx
        shl ecx, 12
        add eax, ecx
        jc .nomem
        mov [map_lo], eax
        call rm_layout
        jc .nomem
        mov eax, [load_hi]
        add eax, [prog_base]
        mov [guard_lin], eax
        mov dword [info + ExtenderInfo.stackGuard], 1
        ret
.nomem:
        mov si, msg_mem
        jmp rm_fail

; eax = linear start of the memory for the program, ebx = its linear end. Sets prog_base and
; the info fields; CF when the block is too small.
rm_layout:
        add eax, 0FFFh
        and eax, 0FFFFF000h
        mov ecx, [load_hi]
        sub ecx, [load_lo]                  ; image size
        mov edx, eax
        add edx, ecx
        jc .small
        add edx, 4096 + PROG_STACK + MIN_HEAP
        jc .small
        cmp edx, ebx
        ja .small
        sub eax, [load_lo]
        mov [prog_base], eax                ; near address + prog_base = linear address
        mov edx, [load_hi]
        add edx, 4096                       ; a guard page below the stack
        mov [info + ExtenderInfo.stackBottom], edx
        add edx, PROG_STACK
        mov [stack_top], edx
        mov [info + ExtenderInfo.heapStart], edx
        sub ebx, eax
        mov [info + ExtenderInfo.heapEnd], ebx
        mov eax, [stub_lin]
        sub eax, [prog_base]
        mov [near_stub], eax                ; near address of our offset 0
        lea edx, [eax + info]
        mov [info_near], edx
        lea edx, [eax + xfer_buf]
        mov [info + ExtenderInfo.xfer], edx
        lea edx, [eax + th_realInt]
        mov [info + ExtenderInfo.realInt], edx
        lea edx, [eax + th_exit]
        mov [info + ExtenderInfo.exit], edx
        lea edx, [eax + th_biosTicks]
        mov [info + ExtenderInfo.biosTicks], edx
        lea edx, [eax + th_exit255]
        mov [exit255_near], edx
        xor eax, eax
        sub eax, [prog_base]
        mov [info + ExtenderInfo.lowMemory], eax
        clc
        ret
.small:
        stc
        ret

; Hooks the vectors, builds GDT, IDT and TSS.
rm_tables:
        call rm_hook
        in al, 21h
        mov [pic_mask1], al
        in al, 0A1h
        mov [pic_mask2], al
        or byte [undo], U_PIC

        mov eax, [stub_lin]
        mov di, gdt + SEL_CS32
        call rm_set_base
        mov di, gdt + SEL_DS32
        call rm_set_base
        mov di, gdt + SEL_CS16
        call rm_set_base
        mov di, gdt + SEL_DS16
        call rm_set_base
        mov eax, [stub_lin]
        add eax, tss
        mov di, gdt + SEL_TSS
        call rm_set_base
        mov dword [tss + 4], pm_fault_stack_top  ; esp0
        mov word [tss + 8], SEL_DS32             ; ss0
        mov word [tss + 102], 104                ; no I/O bitmap: IOPL 3 rules
        mov eax, [prog_base]
        mov di, gdt + (SEL_PCS & ~3)
        call rm_set_base
        mov di, gdt + (SEL_PDS & ~3)
        call rm_set_base
        mov eax, [stub_lin]
        add eax, gdt
        mov [gdtr + 2], eax
        mov eax, [stub_lin]
        add eax, idt
        mov [pm_idtr + 2], eax

        ; IDT: gates for the exceptions and the slave PIC; every other vector reports a
        ; protection fault, as a missing gate would (some emulators stop on a missing gate)
        push ds
        pop es
        mov di, idt + 32*8
        mov ax, soft_stubs
        mov cx, 256 - 32
.soft:  call rm_set_gate
        add ax, 5
        loop .soft
        mov si, exc_table
        mov di, idt
        mov cx, 32
.exc:   lodsw
        call rm_set_gate
        loop .exc
        mov si, irq_table
        mov di, idt + 70h*8
        mov cx, 8
.irq:   lodsw
        call rm_set_gate
        loop .irq
        mov byte [idt + 3*8 + 5], 0EEh      ; INT3 and INTO may be used by ring 3
        mov byte [idt + 4*8 + 5], 0EEh
        ret

; di = descriptor, eax = base
rm_set_base:
        mov [di + 2], ax
        push eax
        shr eax, 16
        mov [di + 4], al
        mov [di + 7], ah
        pop eax
        ret

; di = gate, ax = handler offset; advances di
rm_set_gate:
        mov [di], ax
        mov word [di + 2], SEL_CS32
        mov word [di + 4], 8E00h
        mov word [di + 6], 0
        add di, 8
        ret

; Saves and sets INT 1Bh, 23h and 24h.
rm_hook:
        push es
        mov ax, 351Bh
        int 21h
        mov [old_int1b], bx
        mov [old_int1b + 2], es
        mov ax, 3523h
        int 21h
        mov [old_int23], bx
        mov [old_int23 + 2], es
        mov ax, 3524h
        int 21h
        mov [old_int24], bx
        mov [old_int24 + 2], es
        pop es
        or byte [undo], U_HOOKS
        mov dx, rm_int1b
        mov ax, 251Bh
        int 21h
        mov dx, rm_int23
        mov ax, 2523h
        int 21h
        mov dx, rm_int24
        mov ax, 2524h
        int 21h
        ret

; ---------------------------------------------------------------------------------------------
; Raw mode switches

bits 32
; Runs the 16-bit real-mode routine at [rm_proc] and comes back. Protected mode, DS = SEL_DS32,
; interrupts off; comes back with DS = ES = FS = GS = SEL_DS32, interrupts off, SS:ESP kept.
raw_rm_call:
        pushad
        mov [pm_esp], esp
        mov [pm_ss], ss
        jmp SEL_CS16:.pm16
bits 16
.pm16:
        mov ax, SEL_DS16
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov esp, rm_stack_top
        mov eax, cr0
        and eax, 7FFFFFFEh                  ; paging and protection off
        mov cr0, eax
        push word [rm_cs]
        push word .rm
        retf
.rm:
        mov ax, cs
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        o32 lidt [rm_idtr]
        call [rm_proc]
        cli
        push dword 0
        popfd
        o32 lgdt [cs:gdtr]
        o32 lidt [cs:pm_idtr]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword SEL_CS32:.pm32
bits 32
.pm32:
        mov eax, [cs:pd_lin]
        mov cr3, eax
        mov eax, cr0
        or eax, 80000000h
        mov cr0, eax
        jmp .paged
.paged:
        mov ax, SEL_DS32
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        lss esp, [pm_esp]
        popad
        ret

; Simulates the real-mode interrupt [rm_vector] with the registers in rmr.
raw_rm_int:
        mov word [rm_proc], rm_do_int
        jmp raw_rm_call

; Ends the program (exit_code set).
raw_exit:
        mov word [rm_proc], rm_exit
        jmp raw_rm_call

bits 16
; Real mode, DS = CS, interrupts off, on our stack.
rm_do_int:
        xor ax, ax
        mov es, ax
        movzx bx, byte [rm_vector]
        shl bx, 2
        mov eax, [es:bx]
        mov [rm_target], eax
        mov [rm_saved_sp], sp
        mov ax, [rmr + RealModeRegs.ss]
        or ax, [rmr + RealModeRegs.sp]
        jz .stack
        mov ss, [rmr + RealModeRegs.ss]
        mov sp, [rmr + RealModeRegs.sp]
.stack:
        mov ax, [rmr + RealModeRegs.flags]
        and ax, 0CD5h                       ; the status flags and DF
        or ax, 0200h                        ; IF on after the handler's IRET
        push ax
        mov eax, [rmr + RealModeRegs.eax]
        mov ebx, [rmr + RealModeRegs.ebx]
        mov ecx, [rmr + RealModeRegs.ecx]
        mov edx, [rmr + RealModeRegs.edx]
        mov esi, [rmr + RealModeRegs.esi]
        mov edi, [rmr + RealModeRegs.edi]
        mov ebp, [rmr + RealModeRegs.ebp]
        mov es, [rmr + RealModeRegs.es]
        mov fs, [rmr + RealModeRegs.fs]
        mov gs, [rmr + RealModeRegs.gs]
        mov ds, [cs:rmr + RealModeRegs.ds]
        call far [cs:rm_target]
        pushf
        mov [cs:rmr + RealModeRegs.eax], eax
        mov [cs:rmr + RealModeRegs.ebx], ebx
        mov [cs:rmr + RealModeRegs.ecx], ecx
        mov [cs:rmr + RealModeRegs.edx], edx
        mov [cs:rmr + RealModeRegs.esi], esi
        mov [cs:rmr + RealModeRegs.edi], edi
        mov [cs:rmr + RealModeRegs.ebp], ebp
        mov [cs:rmr + RealModeRegs.ds], ds
        mov [cs:rmr + RealModeRegs.es], es
        mov [cs:rmr + RealModeRegs.fs], fs
        mov [cs:rmr + RealModeRegs.gs], gs
        pop word [cs:rmr + RealModeRegs.flags]
        cli
        mov ax, cs
        mov ds, ax
        mov ss, ax
        mov sp, [rm_saved_sp]
        ret

; Real mode: calls the handler of hardware interrupt [irq_vector] as the interrupt would.
rm_do_irq:
        xor ax, ax
        mov es, ax
        movzx bx, byte [irq_vector]
        shl bx, 2
        pushf
        call far [es:bx]
        ret

; ---------------------------------------------------------------------------------------------
; Protected mode: start, loading, the program's calls

bits 32
pm_start:
        mov ax, SEL_DS32
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov esp, pm_fault_stack_top         ; the ring-0 stack
        mov ax, SEL_TSS
        ltr ax
        ; page directory and tables at the block's start: one to one, present where mapped
        mov ax, SEL_FLAT
        mov es, ax
        mov edi, [pd_lin]
        mov ecx, 1024
        xor eax, eax
        rep stosd
        mov edi, [pd_lin]
        mov eax, edi
        add eax, 4096 + 7                   ; present, writable, user
        mov ecx, [pt_count]
.pde:   stosd
        add eax, 4096
        loop .pde
        mov edi, [pd_lin]
        add edi, 4096
        xor ebx, ebx
        mov ecx, [pt_count]
        shl ecx, 10
.pte:   xor eax, eax
        cmp ebx, 110000h                    ; first MiB and HMA
        jb .map
        cmp ebx, [map_lo]
        jb .store
        cmp ebx, [map_hi]
        jae .store
        cmp ebx, [guard_lin]
        je .store
.map:   lea eax, [ebx + 7]
.store: stosd
        add ebx, 4096
        loop .pte
        mov eax, [pd_lin]
        mov cr3, eax
        mov eax, cr0
        or eax, 80000000h
        mov cr0, eax
        jmp .paged
.paged:
        mov ax, SEL_DS32
        mov es, ax

; Loads the PT_LOADs and starts the program. DS = extender data, SS:ESP = the program's stack.
pm_load:
        mov es, [cs:sel_pds]
        movzx ecx, word [phnum]
        mov esi, phdrs
.ph:
        push ecx
        push esi
        cmp dword [esi], 1
        jne .next
        mov eax, [elf_offset]
        add eax, [esi + 4]                  ; p_offset
        mov [rmr + RealModeRegs.edx], eax
        shr eax, 16
        mov [rmr + RealModeRegs.ecx], eax
        mov dword [rmr + RealModeRegs.eax], 4200h
        call pm_file_call
        mov edi, [esi + 8]                  ; p_vaddr
        mov ebx, [esi + 16]                 ; p_filesz
.read:
        test ebx, ebx
        jz .zero
        mov ecx, XFER_SIZE
        cmp ebx, ecx
        jae .chunk
        mov ecx, ebx
.chunk:
        mov dword [rmr + RealModeRegs.eax], 3F00h
        mov [rmr + RealModeRegs.ecx], ecx
        mov dword [rmr + RealModeRegs.edx], 0
        mov eax, [info + ExtenderInfo.xferSegment]
        mov [rmr + RealModeRegs.ds], ax
        push ecx
        call pm_file_call
        pop ecx
        cmp [rmr + RealModeRegs.eax], cx
        jne pm_read_error
        sub ebx, ecx
        push esi
        mov esi, xfer_buf
        mov es, [cs:sel_pds]
        mov edx, ecx
        shr ecx, 2
        rep movsd
        mov ecx, edx
        and ecx, 3
        rep movsb
        pop esi
        jmp .read
.zero:
        mov ecx, [esi + 20]
        sub ecx, [esi + 16]
        xor eax, eax
        mov es, [cs:sel_pds]
.zbyte: test edi, 3                         ; bss: bytes up to a dword boundary, then dwords
        jz .zdword
        jecxz .next
        stosb
        dec ecx
        jmp .zbyte
.zdword:
        mov edx, ecx
        shr ecx, 2
        rep stosd
        mov ecx, edx
        and ecx, 3
        rep stosb
.next:
        pop esi
        pop ecx
        add esi, 32
        dec ecx
        jnz .ph
        ; close the file
        mov dword [rmr + RealModeRegs.eax], 3E00h
        call pm_file_call
        and byte [undo], ~U_FILE

        ; start: EAX = info, clean flags with IF on; raw: to ring 3 with IOPL 3
        mov edx, 202h
        cmp dword [info + ExtenderInfo.mode], EXTENDER_MODE_DPMI
        je .same
        movzx eax, word [cs:sel_pds]
        push eax
        push dword [stack_top]
        mov edx, 3202h
.same:
        mov ax, [cs:sel_pds]
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        push edx
        movzx eax, word [cs:sel_pcs]
        push eax
        mov eax, [cs:entry]
        push eax
        xor ebx, ebx
        xor ecx, ecx
        xor edx, edx
        xor esi, esi
        xor edi, edi
        xor ebp, ebp
        mov eax, [cs:info_near]
        iretd

; INT 21h on the program file with the registers in rmr (eax, ecx, edx, ds set by the caller).
pm_file_call:
        movzx eax, word [file_handle]
        mov [rmr + RealModeRegs.ebx], eax
        mov word [rmr + RealModeRegs.flags], 0
        mov word [rmr + RealModeRegs.ss], 0 ; ss:sp zero: our real-mode stack
        mov word [rmr + RealModeRegs.sp], 0
        mov byte [rm_vector], 21h
        call [cs:rm_int_fn]
        test byte [rmr + RealModeRegs.flags], 1
        jnz pm_read_error
        ret

pm_read_error:
        mov ax, [cs:sel_ds32]
        mov ds, ax
        mov esi, msg_read
        call pm_print_z
        mov byte [exit_code], 255
        jmp [cs:exit_fn]

; Writes the zero-terminated text at ds:esi (our data) to standard error.
pm_print_z:
        mov ecx, esi
.len:   cmp byte [ecx], 0
        je .out
        inc ecx
        jmp .len
.out:   sub ecx, esi
; ds:esi, ecx bytes
pm_print:
        mov dword [rmr + RealModeRegs.eax], 4000h
        mov dword [rmr + RealModeRegs.ebx], 2
        mov [rmr + RealModeRegs.ecx], ecx
        mov [rmr + RealModeRegs.edx], esi
        mov ax, [rm_cs]
        mov [rmr + RealModeRegs.ds], ax
        mov word [rmr + RealModeRegs.flags], 0
        mov word [rmr + RealModeRegs.sp], 0
        mov word [rmr + RealModeRegs.ss], 0
        mov byte [rm_vector], 21h
        jmp [cs:rm_int_fn]

; The program's entries: near thunks in its code segment that far-call the extender.
; The selector words are patched in DPMI mode.
th_realInt:
        db 9Ah
        dd pm_realInt
th_realInt_sel:
        dw SEL_GATE_RI
        ret
th_exit:
        db 9Ah
        dd pm_exit
th_exit_sel:
        dw SEL_GATE_EXIT
        ret
th_biosTicks:
        db 9Ah
        dd pm_biosTicks
th_biosTicks_sel:
        dw SEL_GATE_TICKS
        ret
th_exit255:                                 ; the return address of a fault handler
        push dword 255
        push dword 0
        jmp th_exit

; ebp = near pointer (program data) to the caller's return address, its arguments above it.
; %1 = where the far return address is on the stack. Through a call gate (raw) the caller's
; stack is the program's, whose esp the gate frame holds (raw, VCPI); a DPMI client's far call
; stays on it.
%macro CALLER_ARGS 1
        lea ebp, [esp + %1 + 8]
        cmp dword [info + ExtenderInfo.mode], EXTENDER_MODE_DPMI
        je %%same
        mov ebp, [esp + %1 + 8]
%%same:
%endmacro

; realInt(vector, regs), far-called from th_realInt.
pm_realInt:
        pushfd
        cli
        pushad
        push ds
        push es
        mov ds, [cs:sel_ds32]
        mov es, [cs:sel_pds]
        ; esp+0 es, +4 ds, +8 pushad, +40 eflags, +44 far return
        CALLER_ARGS 44
        mov ebx, [es:ebp + 4]
        mov esi, [es:ebp + 8]
        cmp bl, 20h
        je .terminate0
        cmp bl, 21h
        jne .go
        mov eax, [es:esi + RealModeRegs.eax]
        cmp ah, 4Ch
        je .terminate
        test ah, ah
        jz .terminate0
.go:
        mov [rm_vector], bl
        xor edx, edx
.in:    mov eax, [es:esi + edx]
        mov [rmr + edx], eax
        add edx, 4
        cmp edx, 48
        jb .in
        mov ax, [es:esi + 48]
        mov [rmr + 48], ax
        call [cs:rm_int_fn]
        mov es, [cs:sel_pds]
        mov esi, [es:ebp + 8]
        xor edx, edx
.out:   mov eax, [rmr + edx]
        mov [es:esi + edx], eax
        add edx, 4
        cmp edx, 48
        jb .out
        mov ax, [rmr + 48]
        mov [es:esi + 48], ax
        cmp byte [break_flag], 0
        jne .break
.ret:
        pop es
        pop ds
        popad
        test byte [esp + 1], 2              ; IF before the call
        jz .cleared
        popfd
        sti                                 ; (POPFD leaves IF alone under IOPL 0)
        retf
.cleared:
        popfd
        retf
.break:
        cmp byte [in_fault], 0              ; the fault handler finishes its report first
        jne .ret
        mov eax, [es:ebp]                   ; where realInt returns to
        jmp pm_deliver_break
.terminate0:
        xor eax, eax
.terminate:
        mov [exit_code], al
        jmp [cs:exit_fn]

; exit(code)
pm_exit:
        cli
        mov ds, [cs:sel_ds32]
        mov es, [cs:sel_pds]
        CALLER_ARGS 0
        mov eax, [es:ebp + 4]
        mov [exit_code], al
        jmp [cs:exit_fn]

; biosTicks(): the dword at 0040:006C.
pm_biosTicks:
        push ds
        push ebx
        mov ds, [cs:sel_pds]
        mov ebx, [cs:info + ExtenderInfo.lowMemory]
        mov eax, [ebx + 46Ch]
        pop ebx
        pop ds
        retf

; ---------------------------------------------------------------------------------------------
; Exceptions and hardware interrupts (raw mode IDT)

%macro EXC 2                                ; vector, 1 = the processor pushes an error code
exc_%1:
%if %2 == 0
        push dword 0
%endif
        push dword %1
        jmp exc_common
%endmacro

; vectors 8..15 also receive IRQ 0..7: the master PIC's in-service bit decides
%macro DUAL 2
exc_%1:
        push eax
        mov al, 0Bh
        out 20h, al
        in al, 20h
        test al, 1 << (%1 - 8)
        mov al, 0Ah
        out 20h, al
        pop eax
        jnz .irq
%if %1 == 15
        iretd                               ; spurious IRQ 7 (exception 15 does not exist)
%else
%if %2 == 0
        push dword 0
%endif
        push dword %1
        jmp exc_common
%endif
.irq:
        push dword %1
        jmp irq_common
%endmacro

EXC 0, 0
EXC 1, 0
EXC 2, 0
EXC 3, 0
EXC 4, 0
EXC 5, 0
EXC 6, 0
EXC 7, 0
DUAL 8, 1
DUAL 9, 0
DUAL 10, 1
DUAL 11, 1
DUAL 12, 1
DUAL 13, 1
DUAL 14, 1
DUAL 15, 0
EXC 16, 0
EXC 17, 1
EXC 18, 0
EXC 19, 0
EXC 20, 0
EXC 21, 1
EXC 22, 0
EXC 23, 0
EXC 24, 0
EXC 25, 0
EXC 26, 0
EXC 27, 0
EXC 28, 0
EXC 29, 0
EXC 30, 1
EXC 31, 0

%assign v 0
%rep 8
irq_ %+ v:
        push dword 70h + v
        jmp irq_common
%assign v v+1
%endrep

; Software interrupts 32..255: 'call soft_common' each, 5 bytes.
soft_stubs:
%rep 256 - 32
        call soft_common
%endrep
soft_common:
        mov ds, [cs:sel_ds32]
        pop eax
        sub eax, soft_stubs + 5
        xor edx, edx
        mov ecx, 5
        div ecx
        lea eax, [eax*8 + 32*8 + 2]         ; the error code of a missing gate
        mov [fault_err], eax
        mov dword [fault_vec], 13
        pop eax
        sub eax, 2                          ; the INT instruction
        mov [fault_eip], eax
        pop dword [fault_cs]
        call fault_esp_raw
        jmp pm_deliver_fault

; esp: vector, error code, eip, cs, eflags
exc_common:
        mov ds, [cs:sel_ds32]
        pop dword [fault_vec]
        pop dword [fault_err]
        pop dword [fault_eip]
        pop dword [fault_cs]
        call fault_esp_raw
        jmp pm_deliver_fault

; After the eip and cs of a raw exception frame: eflags, and from ring 3 esp.
fault_esp_raw:
        mov dword [fault_esp], 0
        test byte [fault_cs], 3
        jz .ret
        mov eax, [esp + 8]
        mov [fault_esp], eax
.ret:   ret

; esp: vector, then the interrupt frame
irq_common:
        pushad
        push ds
        push es
        push fs
        push gs
        mov ds, [cs:sel_ds32]
        mov eax, [esp + 48]
        mov [irq_vector], al
        mov word [rm_proc], rm_do_irq
        call [cs:rm_call_fn]
        ; A Ctrl+Break that the keyboard's interrupt raised stays pending until the program's
        ; next realInt returns, as DOS acts on it at its next call: the program's break handler
        ; never runs in the middle of a heap or list operation.
        pop gs
        pop fs
        pop es
        pop ds
        popad
        add esp, 4
        iretd

; Ctrl+Break seen: eax = eip in the program's code.
pm_deliver_break:
        mov edx, [cs:sel_pcs]
        mov [fault_cs], edx
        mov byte [break_flag], 0
        mov dword [fault_esp], 0
        mov [fault_eip], eax
        mov dword [fault_vec], EXTENDER_FAULT_BREAK
        mov dword [fault_err], 0

; fault_* set, DS = extender data. Calls the program's handler on a fresh stack, or reports
; and ends with 255.
pm_deliver_fault:
        cli
        mov eax, [fault_eip]
        mov dx, [fault_cs]
        cmp dx, [cs:sel_pcs]
        je .linked
        add eax, [near_stub]                ; inside the extender
.linked:
        mov [fault_eip], eax
        cmp byte [in_fault], 0
        jne .report
        mov ebx, [info + ExtenderInfo.faultHandler]
        test ebx, ebx
        jz .report
        mov byte [in_fault], 1
        ; handler(exception, eip, errorCode, esp) returning to th_exit255, at the stack's top
        mov es, [cs:sel_pds]
        mov edi, [stack_top]
        sub edi, 20
        mov ecx, [exit255_near]
        mov [es:edi], ecx
        mov ecx, [fault_vec]
        mov [es:edi + 4], ecx
        mov [es:edi + 8], eax
        mov ecx, [fault_err]
        mov [es:edi + 12], ecx
        mov ecx, [fault_esp]
        mov [es:edi + 16], ecx
        movzx ecx, word [cs:sel_pcs]
        cmp dword [info + ExtenderInfo.mode], EXTENDER_MODE_DPMI
        je .same
        mov ss, [cs:sel_ds32]               ; ring 0 to 3
        mov esp, pm_fault_stack_top
        movzx edx, word [cs:sel_pds]
        push edx
        push edi
        push dword 3202h
        jmp .frame
.same:
        mov ss, [cs:sel_pds]
        mov esp, edi
        push dword 202h
        sti                                 ; (IRETD cannot set IF under IOPL 0)
.frame:
        push ecx
        push ebx
        mov ax, [cs:sel_pds]
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        cld
        iretd
.report:
        mov byte [in_fault], 1
        mov ss, [cs:sel_ds32]
        mov esp, pm_fault_stack_top
        cmp dword [fault_vec], EXTENDER_FAULT_BREAK
        je .break
        mov eax, [fault_vec]
        mov edi, msg_fault_vec
        mov ecx, 2
        call pm_hex
        mov eax, [fault_eip]
        mov edi, msg_fault_eip
        mov ecx, 8
        call pm_hex
        mov eax, [fault_err]
        mov edi, msg_fault_err
        mov ecx, 4
        call pm_hex
        mov esi, msg_fault
        mov ecx, msg_fault_len
        jmp .print
.break:
        mov esi, msg_break
        mov ecx, msg_break_len
.print:
        call pm_print
        mov byte [exit_code], 255
        jmp [cs:exit_fn]

; Writes ecx hex digits of eax at ds:edi.
pm_hex:
        add edi, ecx
.digit: dec edi
        mov edx, eax
        and edx, 0Fh
        mov dl, [hexdigits + edx]
        mov [edi], dl
        shr eax, 4
        loop .digit
        ret

hexdigits       db '0123456789ABCDEF'

; ---------------------------------------------------------------------------------------------
; VCPI client: an EMS manager runs DOS in V86 mode and lends us ring 0 with our own GDT, IDT,
; TSS and page tables (its first page table for the first 4 MiB). Memory and A20 from XMS as in
; raw mode, the same layout; the switches go through the server (INT 67h AX=DE0Ch from V86,
; its far entry from protected mode).

; the structure for INT 67h AX=DE0Ch from V86 mode
vcpi_sw:
vcpi_sw_cr3     dd 0
vcpi_sw_gdtr    dd 0                        ; linear address of gdtr
vcpi_sw_idtr    dd 0
                dw 0                        ; LDTR
                dw SEL_TSS
vcpi_sw_eip     dd vcpi_first
                dw SEL_CS32

bits 16
; CF clear when a VCPI server answers (called with clean registers: some emulators answer
; "present" to chance register values).
rm_vcpi_present:
        xor ax, ax
        mov es, ax
        cmp dword [es:67h*4], 0
        je .no
        xor bx, bx
        xor cx, cx
        xor dx, dx
        xor si, si
        xor di, di
        mov ax, 0DE00h
        int 67h
        test ah, ah
        jnz .no
        clc
        ret
.no:    stc
        ret

; edx = linear address of a page -> eax = its page table entry (one to one, or not present)
rm_pte:
        xor eax, eax
        cmp edx, [map_lo]
        jb .ret
        cmp edx, [map_hi]
        jae .ret
        cmp edx, [guard_lin]
        je .ret
        lea eax, [edx + 7]
.ret:   ret

vcpi_start:
        mov ax, 0DE0Ah                      ; where the server keeps the PIC's vectors
        int 67h
        test ah, ah
        jnz vcpi_fail
        cmp bx, 8
        jne .pic
        cmp cx, 70h
        jne .pic
        call rm_xms_setup
        call rm_tables
        mov dword [info + ExtenderInfo.mode], EXTENDER_MODE_VCPI
        mov dword [rm_int_fn], vcpi_rm_int
        mov dword [exit_fn], vcpi_exit
        mov dword [rm_call_fn], vcpi_rm_call

        ; page directory and first page table in conventional memory, 4 KiB aligned
        mov ah, 48h
        mov bx, 3 * 256
        int 21h
        mov si, msg_mem
        jc rm_fail
        add ax, 0FFh
        xor al, al
        mov [vcpi_pd_seg], ax
        mov es, ax
        xor di, di
        mov cx, 4096
        xor ax, ax
        rep stosw
        ; the server fills the first page table and its three descriptors
        mov ax, [vcpi_pd_seg]
        add ax, 100h
        mov es, ax
        xor di, di
        mov si, gdt + SEL_VCPI
        mov ax, 0DE01h
        int 67h
        test ah, ah
        jnz vcpi_fail
        mov [vcpi_entry], ebx
        mov word [vcpi_entry + 4], SEL_VCPI
        xor bx, bx                          ; its entries: open to ring 3 (lowMemory)
.user:  cmp bx, di
        jae .user_done
        or byte [es:bx], 4
        add bx, 4
        jmp .user
.user_done:
        movzx edx, di                       ; the rest of the first 4 MiB: ours
        shl edx, 10
.own:   cmp di, 4096
        jae .own_done
        call rm_pte
        mov [es:di], eax
        add di, 4
        add edx, 4096
        jmp .own
.own_done:
        ; physical addresses of the directory and the first table
        mov cx, [vcpi_pd_seg]
        shr cx, 8
        mov ax, 0DE06h
        int 67h
        test ah, ah
        jnz vcpi_fail
        and edx, 0FFFFF000h
        mov [vcpi_sw_cr3], edx
        mov cx, [vcpi_pd_seg]
        shr cx, 8
        inc cx
        mov ax, 0DE06h
        int 67h
        test ah, ah
        jnz vcpi_fail
        and edx, 0FFFFF000h
        or dl, 7
        mov es, [vcpi_pd_seg]
        mov [es:0], edx
        ; directory entries 1.. for our tables in the block (table i at pd_lin + 4K + i * 4K)
        mov eax, [pd_lin]
        add eax, 2 * 4096 + 7
        mov di, 4
        mov ecx, [pt_count]
        shl ecx, 2
.pde:   cmp di, cx
        jae .pde_done
        mov [es:di], eax
        add di, 4
        add eax, 4096
        jmp .pde
.pde_done:
        ; tables 1.. built in the transfer buffer, 8 at a time, and moved into the block
        mov dword [vcpi_table], 1
.tables:
        mov eax, [vcpi_table]
        mov ecx, [pt_count]
        sub ecx, eax
        jbe .tables_done
        cmp ecx, 8
        jbe .n
        mov ecx, 8
.n:     mov [vcpi_n], ecx
        mov edx, eax
        shl edx, 22
        mov ax, [info + ExtenderInfo.xferSegment]
        mov es, ax
        xor di, di
        shl ecx, 10
.fill:  call rm_pte
        mov [es:di], eax
        add di, 4
        add edx, 4096
        dec ecx
        jnz .fill
        mov eax, [vcpi_n]
        shl eax, 12
        mov [xms_move], eax                 ; length
        mov word [xms_move + 4], 0          ; from conventional memory
        mov word [xms_move + 6], 0
        mov ax, [info + ExtenderInfo.xferSegment]
        mov [xms_move + 8], ax
        mov ax, [xms_handle]
        mov [xms_move + 10], ax
        mov eax, [vcpi_table]
        inc eax
        shl eax, 12
        add eax, [pd_lin]
        sub eax, [block_lin]
        mov [xms_move + 12], eax            ; offset in the block
        mov si, xms_move
        mov ah, 0Bh
        call far [xms_entry]
        cmp ax, 1
        jne vcpi_fail
        mov eax, [vcpi_n]
        add [vcpi_table], eax
        jmp .tables
.tables_done:
        mov eax, [stub_lin]
        add eax, gdtr
        mov [vcpi_sw_gdtr], eax
        mov eax, [stub_lin]
        add eax, pm_idtr
        mov [vcpi_sw_idtr], eax
        cli
        mov esi, [stub_lin]
        add esi, vcpi_sw
        mov ax, 0DE0Ch
        int 67h
        sti
        jmp vcpi_fail
.pic:
        mov si, msg_vcpi_pic
        jmp rm_fail
vcpi_fail:
        mov si, msg_vcpi
        jmp rm_fail

bits 32
; First arrival in protected mode (ring 0, interrupts off).
vcpi_first:
        mov ax, SEL_DS32
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov esp, pm_fault_stack_top
        mov dword [vcpi_sw_eip], vcpi_back
        jmp pm_load

; As raw_rm_call, through the server.
vcpi_rm_call:
        pushad
        mov [pm_esp], esp
        mov [pm_ss], ss
        movzx eax, word [rm_cs]
        push eax                            ; gs
        push eax                            ; fs
        push eax                            ; ds
        push eax                            ; es
        push eax                            ; ss
        push dword rm_stack_top             ; esp
        push dword 0                        ; eflags (the server's)
        push eax                            ; cs
        push dword .v86                     ; eip
        mov ax, SEL_FLAT
        mov ds, ax
        mov eax, 0DE0Ch
        call far [cs:vcpi_entry]
bits 16
.v86:
        call [rm_proc]
        cli
        and byte [gdt + SEL_TSS + 5], ~2    ; the server loads TR again: not busy
        mov esi, [stub_lin]
        add esi, vcpi_sw
        mov ax, 0DE0Ch
        int 67h
bits 32
vcpi_back:
        mov ax, SEL_DS32
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        lss esp, [pm_esp]
        popad
        ret

vcpi_rm_int:
        mov word [rm_proc], rm_do_int
        jmp vcpi_rm_call

vcpi_exit:
        mov word [rm_proc], rm_exit
        jmp vcpi_rm_call

; ---------------------------------------------------------------------------------------------
; DPMI client

bits 16
dpmi_start:
        ; es:di = mode switch entry, si = paragraphs of host data
        mov [dpmi_entry], di
        mov [dpmi_entry + 2], es
        mov bx, si
        test bx, bx
        jz .nodata
        mov ah, 48h
        int 21h
        mov si, msg_mem
        jc rm_fail
        mov es, ax
.nodata:
        mov ax, 1                           ; 32-bit client
        call far [dpmi_entry]
        mov si, msg_dpmi
        jc rm_fail
        ; 16-bit protected mode: cs, ds, ss = selectors for our segment, es = PSP selector
        mov [dpmi_cs16], cs
        mov [dpmi_ds16], ds
        mov dword [rm_int_fn], dpmi_rm_int
        mov dword [exit_fn], dpmi_exit
        mov dword [info + ExtenderInfo.mode], EXTENDER_MODE_DPMI

        ; descriptors: extender code and data (32-bit, base = stub), program code and data
        xor ax, ax
        mov cx, 4
        int 31h
        jc dpmi_fail
        mov [sel_cs32], ax
        mov [th_realInt_sel], ax
        mov [th_exit_sel], ax
        mov [th_biosTicks_sel], ax
        mov ax, 0003h                       ; selector increment
        int 31h
        mov bx, ax
        mov ax, [sel_cs32]
        add ax, bx
        mov [sel_ds32], ax
        add ax, bx
        mov [sel_pcs], ax
        add ax, bx
        mov [sel_pds], ax

        ; the program's memory: the largest free block, less some for the host
        mov ax, 0500h
        push ds
        pop es
        mov edi, dpmi_meminfo                ; a 32-bit client: the host takes edi
        int 31h
        jc dpmi_fail
        mov ebx, [dpmi_meminfo]             ; largest free block, bytes
        cmp ebx, DPMI_MAX_MEM
        jbe .size
        mov ebx, DPMI_MAX_MEM
.size:
        mov eax, [load_hi]
        sub eax, [load_lo]
        add eax, PROG_STACK + MIN_HEAP + 0FFFh
        cmp ebx, eax
        jb dpmi_nomem
        and ebx, 0FFFFF000h
        mov [dpmi_size], ebx
        ; a DPMI 1.0 host: a linear block, so that the page below the stack can be taken out
        mov ax, 0400h
        int 31h
        cmp ah, 1
        jb .v09
        xor ebx, ebx
        mov ecx, [dpmi_size]
        mov edx, 1                          ; committed
        mov ax, 0504h
        int 31h
        jc .v09
        mov [dpmi_handle], esi
        mov byte [dpmi_linear], 1
        jmp .allocated
.v09:
        mov ebx, [dpmi_size]
        mov cx, bx
        shr ebx, 16
        mov ax, 0501h
        int 31h
        jc dpmi_nomem
        mov [dpmi_handle], di
        mov [dpmi_handle + 2], si
        shl ebx, 16
        mov bx, cx
.allocated:
        or byte [undo], U_DPMI_MEM
        mov [dpmi_block], ebx
        mov eax, ebx
        add ebx, [dpmi_size]
        call rm_layout
        jc dpmi_nomem
        ; the guard page below the stack: uncommitted where the host can (1.0: 0507h);
        ; elsewhere the program checks its stack limit itself
        cmp byte [dpmi_linear], 0
        je .no_guard
        mov ebx, [load_hi]
        add ebx, [prog_base]
        sub ebx, [dpmi_block]
        mov esi, [dpmi_handle]
        mov ecx, 1
        push ds
        pop es
        mov word [scratch], 0               ; uncommitted
        mov edx, scratch
        mov ax, 0507h
        int 31h
        jc .no_guard
        mov dword [info + ExtenderInfo.stackGuard], 1
.no_guard:

        mov ax, cs                          ; our privilege level (3 under most hosts)
        and ax, 3
        shl ax, 5
        mov [dpmi_dpl], ax
        mov bx, [sel_cs32]
        mov edx, [stub_lin]
        call dpmi_set_desc
        mov cx, 0C09Bh                      ; 32-bit, 4 KiB units, code, readable
        call dpmi_set_rights
        mov bx, [sel_ds32]
        call dpmi_set_desc
        mov cx, 0C093h                      ; 32-bit data
        call dpmi_set_rights
        mov bx, [sel_pcs]
        mov edx, [prog_base]
        call dpmi_set_desc
        mov cx, 0C09Bh
        call dpmi_set_rights
        mov bx, [sel_pds]
        call dpmi_set_desc
        mov cx, 0C093h
        call dpmi_set_rights

        ; real-mode vectors for Ctrl+Break and critical errors
        mov bl, 1Bh
        mov dx, rm_int1b
        mov di, old_int1b
        call dpmi_hook_rm
        mov bl, 23h
        mov dx, rm_int23
        mov di, old_int23
        call dpmi_hook_rm
        mov bl, 24h
        mov dx, rm_int24
        mov di, old_int24
        call dpmi_hook_rm
        or byte [undo], U_HOOKS

        ; exception handlers 0..31
        xor bx, bx
.exc:
        mov ax, 0202h
        push bx
        int 31h
        pop bx
        mov si, bx
        shl si, 3
        mov [dpmi_old_exc + si], edx
        mov [dpmi_old_exc + si + 4], cx
        mov cx, [sel_cs32]
        movzx edx, bx
        shl dx, 1
        movzx edx, word [dpmi_exc_table + edx]
        mov ax, 0203h
        push bx
        int 31h
        pop bx
        inc bl
        cmp bl, 15                          ; DPMI 0.9 hosts take 0..14
        jb .exc
        mov byte [dpmi_exc_count], bl

        ; on to 32-bit code, the program's stack
        movzx eax, word [sel_cs32]
        mov ebx, [stack_top]
        mov dx, [sel_pds]
        mov ss, dx
        mov esp, ebx
        push eax
        push dword dpmi_pm32
        o32 retf

; bx = selector, edx = base; limit 4 GiB
dpmi_set_desc:
        push edx
        mov cx, dx
        shr edx, 16
        xchg cx, dx
        mov ax, 0007h
        int 31h
        jc dpmi_fail
        mov ax, 0008h
        mov cx, 0FFFFh
        mov dx, 0FFFFh
        int 31h
        jc dpmi_fail
        pop edx
        ret

; bx = selector, cx = access rights (DPL added)
dpmi_set_rights:
        or cx, [dpmi_dpl]
        mov ax, 0009h
        int 31h
        jc dpmi_fail
        ret

; bl = vector, dx = our real-mode handler, di = where to keep the old vector
dpmi_hook_rm:
        push dx
        mov ax, 0200h
        int 31h
        mov [di], dx
        mov [di + 2], cx
        pop dx
        mov cx, [rm_cs]
        mov ax, 0201h
        int 31h
        ret

dpmi_nomem:
        mov si, msg_mem
        jmp dpmi_fail_msg
dpmi_fail:
        mov si, msg_dpmi
; 16-bit protected mode: print through DPMI 0300h (the text is in our conventional memory),
; take back what was done, end with 255.
dpmi_fail_msg:
        mov ax, [dpmi_ds16]
        mov ds, ax
        mov es, ax
        mov dx, si
        xor cx, cx
.len:   lodsb
        test al, al
        jz .out
        inc cx
        jmp .len
.out:   mov dword [rmr + RealModeRegs.eax], 4000h
        mov dword [rmr + RealModeRegs.ebx], 2
        movzx ecx, cx
        mov [rmr + RealModeRegs.ecx], ecx
        movzx edx, dx
        mov [rmr + RealModeRegs.edx], edx
        mov ax, [rm_cs]
        mov [rmr + RealModeRegs.ds], ax
        xor ax, ax
        mov [rmr + RealModeRegs.flags], ax
        mov [rmr + RealModeRegs.sp], ax
        mov [rmr + RealModeRegs.ss], ax
        mov edi, rmr
        mov bx, 21h
        xor cx, cx
        mov ax, 0300h
        int 31h
        mov byte [exit_code], 255
        call dpmi_undo16
        mov ax, 4CFFh
        int 21h

; Takes back the DPMI client's set-up; 16-bit protected mode, DS = our data.
dpmi_undo16:
        test byte [undo], U_HOOKS
        jz .hooks_done
        mov bl, 1Bh
        mov dx, [old_int1b]
        mov cx, [old_int1b + 2]
        mov ax, 0201h
        int 31h
        mov bl, 23h
        mov dx, [old_int23]
        mov cx, [old_int23 + 2]
        mov ax, 0201h
        int 31h
        mov bl, 24h
        mov dx, [old_int24]
        mov cx, [old_int24 + 2]
        mov ax, 0201h
        int 31h
.hooks_done:
        xor bx, bx
.exc:   cmp bl, [dpmi_exc_count]
        jae .exc_done
        mov si, bx
        shl si, 3
        mov edx, [dpmi_old_exc + si]
        mov cx, [dpmi_old_exc + si + 4]
        mov ax, 0203h
        push bx
        int 31h
        pop bx
        inc bl
        jmp .exc
.exc_done:
        test byte [undo], U_DPMI_MEM
        jz .mem_done
        mov di, [dpmi_handle]
        mov si, [dpmi_handle + 2]
        mov ax, 0502h
        int 31h
.mem_done:
        test byte [undo], U_FILE
        jz .file_done
        mov ah, 3Eh
        mov bx, [file_handle]
        int 21h
.file_done:
        mov byte [undo], 0
        mov eax, 0F00h                      ; the video mode as found
        call dpmi_int10
        cmp al, [video_mode]
        je .video_done
        movzx eax, byte [video_mode]
        call dpmi_int10
.video_done:
        ret

; INT 10h in real mode with eax, through DPMI 0300h; 16-bit protected mode, DS = our data.
; Returns eax.
dpmi_int10:
        push es
        mov [rmr + RealModeRegs.eax], eax
        xor ax, ax
        mov [rmr + RealModeRegs.flags], ax
        mov [rmr + RealModeRegs.sp], ax
        mov [rmr + RealModeRegs.ss], ax
        push ds
        pop es
        mov edi, rmr
        mov bx, 10h
        xor cx, cx
        mov ax, 0300h
        int 31h
        mov eax, [rmr + RealModeRegs.eax]
        pop es
        ret

bits 32
dpmi_pm32:
        mov ds, [cs:sel_ds32]
        mov es, [cs:sel_ds32]
        sti
        jmp pm_load

; rm_vector with rmr through DPMI 0300h.
dpmi_rm_int:
        pushad
        push es
        mov es, [cs:sel_ds32]
        mov edi, rmr
        movzx ebx, byte [rm_vector]
        xor ecx, ecx
        mov ax, 0300h
        int 31h
        pop es
        popad
        ret

; Ends the program: back to the 16-bit selectors, undo, INT 21h AH=4Ch.
dpmi_exit:
        mov ds, [cs:sel_ds32]
        mov ss, [cs:sel_ds32]
        mov esp, pm_fault_stack_top
        movzx eax, word [dpmi_cs16]
        push eax
        push dword .p16
        retf
bits 16
.p16:
        mov ds, [cs:dpmi_ds16]
        mov ss, [dpmi_ds16]
        mov sp, pm_fault_stack_top
        call dpmi_undo16
        mov al, [exit_code]
        mov ah, 4Ch
        int 21h

bits 32
; DPMI exception handlers: the host calls them on its stack with
; [esp] return (eip, cs), error code, eip, cs, eflags, esp, ss (32-bit client frame).
; They record the fault and make the host resume at pm_dpmi_fault on our own stack.
%assign v 0
%rep 15
dpmi_exc_ %+ v:
        push dword v
        jmp dpmi_exc_common
%assign v v+1
%endrep

dpmi_exc_common:
        push ds
        push eax
        mov ds, [cs:sel_ds32]
        mov eax, [esp + 8]
        mov [fault_vec], eax
        mov eax, [esp + 12 + 8]
        mov [fault_err], eax
        mov eax, [esp + 12 + 12]
        mov [fault_eip], eax
        mov eax, [esp + 12 + 16]
        mov [fault_cs], eax
        mov eax, [esp + 12 + 24]
        mov [fault_esp], eax
        movzx eax, word [cs:sel_cs32]
        mov dword [esp + 12 + 12], pm_deliver_fault_dpmi
        mov [esp + 12 + 16], eax
        and dword [esp + 12 + 20], ~100h    ; TF off
        mov dword [esp + 12 + 24], pm_fault_stack_top
        movzx eax, word [cs:sel_ds32]
        mov [esp + 12 + 28], eax
        pop eax
        pop ds
        add esp, 4
        retf

pm_deliver_fault_dpmi:
        mov ds, [cs:sel_ds32]
        jmp pm_deliver_fault

dpmi_exc_table:
%assign v 0
%rep 15
        dw dpmi_exc_ %+ v
%assign v v+1
%endrep

        align 16, db 0
text_end:

TEXT_SIZE       equ text_end - text_start
FILE_SIZE       equ 32 + TEXT_SIZE

; ---------------------------------------------------------------------------------------------
; Uninitialised data (minalloc)

section .bss nobits follows=.text align=16
bss_start:
xfer_buf        resb XFER_SIZE              ; paragraph aligned: xferSegment = cs + xfer_buf/16
idt             resb 256*8
                resb 4096
pm_fault_stack_top:                         ; ring-0 stack (raw), and for fault reports
                resb RM_STACK_SIZE
rm_stack_top:
rmr             resb RealModeRegs_size
                alignb 4
ehdr            resb 52
phdrs           resb MAX_PHDRS * 32
tss             resb 104
stub_lin        resd 1
pd_lin          resd 1
pt_count        resd 1
map_lo          resd 1
map_hi          resd 1
guard_lin       resd 1
prog_base       resd 1
near_stub       resd 1
info_near       resd 1
exit255_near    resd 1
stack_top       resd 1
entry           resd 1
load_lo         resd 1
load_hi         resd 1
block_lin       resd 1
xms_kb          resd 1
xms_entry       resd 1
pm_esp          resd 1
pm_ss           resw 1
rm_target       resd 1
fault_vec       resd 1
fault_err       resd 1
fault_eip       resd 1
fault_cs        resd 1
fault_esp       resd 1
old_int1b       resd 1
old_int23       resd 1
old_int24       resd 1
dpmi_entry      resd 1
dpmi_meminfo    resb 48
dpmi_size       resd 1
dpmi_handle     resd 1
dpmi_block      resd 1
dpmi_old_exc    resb 32 * 8
psp_seg         resw 1
rm_cs           resw 1
vcpi_pd_seg     resw 1
vcpi_entry      resd 2                      ; offset, selector
vcpi_table      resd 1
vcpi_n          resd 1
xms_move        resb 16
rm_proc         resw 1
rm_saved_sp     resw 1
file_handle     resw 1
xms_handle      resw 1
phnum           resw 1
scratch         resw 1
dpmi_cs16       resw 1
dpmi_dpl        resw 1
dpmi_ds16       resw 1
rm_vector       resb 1
irq_vector      resb 1
exit_code       resb 1
video_mode      resb 1
pic_mask1       resb 1
pic_mask2       resb 1
break_flag      resb 1
in_fault        resb 1
undo            resb 1
dpmi_exc_count  resb 1
dpmi_linear     resb 1
                alignb 16
bss_end:

BSS_PARAS       equ (bss_end - bss_start + 15) / 16
