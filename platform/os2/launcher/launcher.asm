; Tarvino's DOS part of the OS/2 build (a 16-bit DOS program, nasm -f bin -o TARVINO.EXE).
;
; Started in a DOS session of OS/2 3 or later, it starts the OS/2 program of its own file in a
; new OS/2 window through CMD.EXE, hands on its parameters behind /WORKDIR: and its current
; directory, and waits until the OS/2 program posts the event semaphore \SEM32\TARVINO at its
; end. Anywhere else it prints two lines and ends with exit code 255.
;
; OS/2 is reached through the API gate of its DOS sessions: INT 21h with AH=64h, CX=636Ch and
; BX = the DOSCALLS ordinal; the return code comes back in AX. Every call is checked. A failure
; is reported as "Fehler bei <call>: Rückgabewert <code>." and ends the launcher with:
;   20  DosCreateEventSem and then DosOpenEventSem failed (the code shown is the open's)
;   21  DosResetEventSem failed (ERROR_ALREADY_RESET, 300, is no failure)
;   22  DosStartSession failed (ERROR_SMG_START_IN_BACKGROUND, 457, is no failure: the
;       session runs, only not in the foreground)
;   23  DosWaitEventSem failed
;   24  DosCloseEventSem failed after the wait
; After a failure once the semaphore is open it is closed (that result is not checked).
;
; Written for the 8086, so that any DOS shows the two lines.

cpu 8086
bits 16

MAX_TEXT        equ 255             ; texts are cut at 255 characters
GATE_CX         equ 636Ch
ORD_START       equ 0025h           ; DosStartSession
ORD_CREATE      equ 0144h           ; DosCreateEventSem
ORD_OPEN        equ 0145h           ; DosOpenEventSem
ORD_CLOSE       equ 0146h           ; DosCloseEventSem
ORD_RESET       equ 0147h           ; DosResetEventSem
ORD_WAIT        equ 0149h           ; DosWaitEventSem
ERROR_ALREADY_RESET           equ 300
ERROR_SMG_START_IN_BACKGROUND equ 457

; ---- MZ header: one segment holding code and data, no relocations. The word at 3Ch takes
; the offset of the OS/2 program's header when the two parts are bound into one file.
section header start=0
        db 'MZ'
        dw FILE_SIZE % 512                  ; bytes in the last page
        dw (FILE_SIZE + 511) / 512          ; pages
        dw 0                                ; relocations
        dw 4                                ; header paragraphs
        dw EXTRA_PARAS                      ; minimum extra memory: buffers and stack
        dw EXTRA_PARAS                      ; maximum: nothing more, the session keeps the rest
        dw 0                                ; SS
        dw stack_top                        ; SP
        dw 0                                ; checksum
        dw start                            ; IP
        dw 0                                ; CS
        dw 40h                              ; relocation table offset
        dw 0                                ; overlay
        times 3Ch - ($ - $$) db 0
        dd 0                                ; offset of the OS/2 program's header
        times 40h - ($ - $$) db 0

section text follows=header vstart=0

start:
        mov ax, cs
        mov ds, ax
        mov [psp], es
        cli                                 ; SS:SP into this segment's stack
        mov ss, ax
        mov sp, stack_top
        sti

        ; 1. OS/2 3 or later: DOS version 20.30 and up, maker code 0
        mov ax, 3000h
        int 21h
        cmp al, 20
        jne wrong_system
        cmp ah, 30
        jb wrong_system
        or bh, bh
        jnz wrong_system

        ; 2. the launcher command line: /WORKDIR:<current directory> and each parameter
        mov bx, cmdline
        mov si, s_workdir
        call append_z
        mov ah, 19h                         ; current drive
        int 21h
        add al, 'A'
        call append_char
        mov al, ':'
        call append_char
        mov al, '\'
        call append_char
        mov si, curdir
        mov ah, 47h                         ; its current directory, without drive and '\'
        xor dl, dl
        int 21h
        jnc .dir_known
        mov byte [curdir], 0
.dir_known:
        call append_z
        call append_params

        ; own path: behind the environment's empty string and the count word
        call find_own_path

        ; shell inputs: /C <own path> <command line>
        mov bx, inputs
        mov si, s_slash_c
        call append_z
        mov si, ownpath
        call append_z
        mov al, ' '
        call append_char
        mov si, cmdline + 1
        mov cl, [cmdline]
        xor ch, ch
        call append_n
        call terminate                      ; zero after the text

        ; 3. the semaphore: create it reset, or open the one that exists, then reset it
        mov ax, 6400h                       ; AL = 0: created reset
        mov bx, ORD_CREATE
        xor dx, dx                          ; flags
        call gate_name
        or ax, ax
        jz .sem_ready
        mov ax, 6400h
        mov bx, ORD_OPEN
        call gate_name
        or ax, ax
        jz .sem_ready
        mov si, s_open
        mov dl, 20
        jmp fail
.sem_ready:
        mov byte [sem_open], 1
        mov ax, 6400h
        mov bx, ORD_RESET
        mov di, postcount
        call gate_handle
        or ax, ax
        jz .reset_done
        cmp ax, ERROR_ALREADY_RESET
        je .reset_done
        mov si, s_reset
        mov dl, 21
        jmp fail
.reset_done:

        ; 4. the session: CMD.EXE in a new window, a child in the foreground
        mov [rec_title + 2], ds
        mov [rec_name + 2], ds
        mov [rec_inputs + 2], ds
        mov ax, 6400h
        mov bx, ORD_START
        mov cx, GATE_CX
        mov si, startdata
        int 21h
        or ax, ax
        jz .started
        cmp ax, ERROR_SMG_START_IN_BACKGROUND
        je .started
        mov si, s_start
        mov dl, 22
        jmp fail
.started:

        ; 5. "Warte auf Rückkehr von <own path> ..." without a line end
        mov si, s_wait
        call print_z
        mov si, ownpath
        call print_z
        mov si, s_dots
        call print_z
        mov byte [mid_line], 1

        ; 6. wait without a time limit
        mov ax, 64FFh                       ; AL = FFh: no time-out
        mov bx, ORD_WAIT
        call gate_handle
        or ax, ax
        jz .posted
        mov si, s_wait_call
        mov dl, 23
        jmp fail
.posted:

        ; 7. close, line end, exit code 0
        mov byte [sem_open], 0
        mov ax, 6400h
        mov bx, ORD_CLOSE
        call gate_handle
        push ax
        mov si, s_crlf
        call print_z
        mov byte [mid_line], 0
        pop ax
        or ax, ax
        jz .closed
        mov si, s_close
        mov dl, 24
        jmp fail
.closed:
        mov ax, 4C00h
        int 21h

wrong_system:
        mov si, s_wrong
        call print_z
        mov ax, 4CFFh
        int 21h

; Reports a failed gate call and ends. SI: the call's name, AX: its return code, DL: exit code.
fail:
        push dx
        push ax
        push si
        cmp byte [mid_line], 0
        je .at_line_start
        mov si, s_crlf
        call print_z
.at_line_start:
        mov si, s_error
        call print_z
        pop si
        call print_z
        mov si, s_rc
        call print_z
        pop ax
        call print_decimal
        mov si, s_end
        call print_z
        cmp byte [sem_open], 0
        je .done
        mov ax, 6400h                       ; release the semaphore; the failure stands
        mov bx, ORD_CLOSE
        call gate_handle
.done:
        pop ax
        mov ah, 4Ch
        int 21h

; Gate call with ES:DI -> semaphore name, DS:SI -> handle. AX, BX and DX set by the caller.
gate_name:
        push ds
        pop es
        mov di, semname
        mov si, handle
        mov cx, GATE_CX
        int 21h
        ret

; Gate call with DX:SI = handle (ES:DI as set by the caller, into this segment). AX, BX set.
gate_handle:
        push ds
        pop es
        mov si, [handle]
        mov dx, [handle + 2]
        mov cx, GATE_CX
        int 21h
        ret

; Appends the parameters of the DOS command tail, each behind one blank, to the text at BX.
; Parameters are separated by blanks and tabs (anything up to 20h).
append_params:
        push ds
        mov es, [psp]
        mov si, 81h
        mov cl, [es:80h]
        xor ch, ch
.next:
        jcxz .done
        mov al, [es:si]
        cmp al, ' '
        ja .word
        inc si
        dec cx
        jmp .next
.word:
        mov al, ' '
        call append_char
.in_word:
        jcxz .done
        mov al, [es:si]
        cmp al, ' '
        jbe .next
        call append_char
        inc si
        dec cx
        jmp .in_word
.done:
        pop ds
        ret

; Copies the program's own path from behind its environment into ownpath (zero-terminated,
; at most 255 characters; empty when DOS gives none).
find_own_path:
        mov es, [psp]
        mov es, [es:2Ch]
        xor si, si
.var:
        cmp byte [es:si], 0                 ; an empty string ends the variables
        je .end_of_vars
.skip:
        inc si
        cmp byte [es:si - 1], 0
        jne .skip
        jmp .var
.end_of_vars:
        cmp word [es:si + 1], 1             ; one string follows: the path
        jb .none
        add si, 3
        mov di, ownpath
        mov cx, MAX_TEXT
.copy:
        mov al, [es:si]
        or al, al
        jz .none_left
        mov [di], al
        inc si
        inc di
        loop .copy
.none_left:
        mov byte [di], 0
        ret
.none:
        mov byte [ownpath], 0
        ret

; Appends AL to the length-prefixed text at BX unless it holds 255 characters already.
append_char:
        push di
        push cx
        mov cl, [bx]
        cmp cl, MAX_TEXT
        jae .full
        xor ch, ch
        mov di, bx
        add di, cx
        mov [di + 1], al
        inc byte [bx]
.full:
        pop cx
        pop di
        ret

; Appends the zero-terminated text at DS:SI to the text at BX.
append_z:
        lodsb
        or al, al
        jz .done
        call append_char
        jmp append_z
.done:
        ret

; Appends CX characters from DS:SI to the text at BX.
append_n:
        jcxz .done
.next:
        lodsb
        call append_char
        loop .next
.done:
        ret

; Puts a zero behind the length-prefixed text at BX (its buffer has room for it).
terminate:
        mov di, bx
        mov al, [di]
        xor ah, ah
        add di, ax
        mov byte [di + 1], 0
        ret

; Writes the zero-terminated text at DS:SI to standard output.
print_z:
        mov dx, si
        xor cx, cx
.count:
        lodsb
        or al, al
        jz .write
        inc cx
        jmp .count
.write:
        jcxz .done
        mov ah, 40h
        mov bx, 1
        int 21h
.done:
        ret

; Writes AX as an unsigned decimal number to standard output.
print_decimal:
        mov di, number_end
        mov byte [di], 0
        mov cx, 10
.digit:
        xor dx, dx
        div cx
        add dl, '0'
        dec di
        mov [di], dl
        or ax, ax
        jnz .digit
        mov si, di
        jmp print_z

; ---- texts (code page 437)
s_wrong         db 'OS/2 ab Version 3 sollte es dann schon sein ...', 13, 10
                db 'Bitte die DOS-Version benutzen!', 13, 10, 0
s_workdir       db '/WORKDIR:', 0
s_slash_c       db '/C ', 0
s_wait          db 'Warte auf R', 81h, 'ckkehr von ', 0
s_dots          db ' ...', 0
s_crlf          db 13, 10, 0
s_error         db 'Fehler bei ', 0
s_rc            db ': R', 81h, 'ckgabewert ', 0
s_end           db '.', 13, 10, 0
s_open          db 'DosOpenEventSem', 0
s_reset         db 'DosResetEventSem', 0
s_start         db 'DosStartSession', 0
s_wait_call     db 'DosWaitEventSem', 0
s_close         db 'DosCloseEventSem', 0
semname         db '\SEM32\TARVINO', 0
s_title         db 'Tarvino for OS/2', 0
s_shell         db 'CMD.EXE', 0

; STARTDATA, 60-byte form; the segments of the three texts are set at run time.
startdata:
                dw 60                       ; Length
                dw 1                        ; Related: a child session
                dw 0                        ; FgBg: foreground
                dw 0                        ; TraceOpt
rec_title       dw s_title, 0               ; PgmTitle
rec_name        dw s_shell, 0               ; PgmName
rec_inputs      dw inputs + 1, 0            ; PgmInputs
                dd 0                        ; TermQ
                dd 0                        ; Environment
                dw 0                        ; InheritOpt
                dw 2                        ; SessionType: OS/2 text mode in a window
                dd 0                        ; IconFile
                dd 0                        ; PgmHandle
                dw 0                        ; PgmControl
                dw 0, 0, 0, 0               ; InitXPos, InitYPos, InitXSize, InitYSize
                dw 0                        ; Reserved
                dd 0                        ; ObjectBuffer
                dd 0                        ; ObjectBuffLen
%if $ - startdata != 60
%error STARTDATA must be 60 bytes
%endif

mid_line        db 0                        ; the wait text is on the screen
sem_open        db 0
code_end:

FILE_SIZE       equ 40h + (code_end - start)

; ---- uninitialised data and stack, behind the file's image
absolute code_end
psp             resw 1
handle          resd 1
postcount       resd 1
cmdline         resb 1 + MAX_TEXT           ; length byte and text
inputs          resb 1 + MAX_TEXT + 1       ; length byte, text and a zero
ownpath         resb MAX_TEXT + 1
curdir          resb 64
number          resb 6
number_end      resb 1
                alignb 2
                resb 256
stack_top:

EXTRA_PARAS     equ (stack_top - code_end + 15) / 16
