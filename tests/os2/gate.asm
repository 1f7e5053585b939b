; GATE.COM: a resident stand-in for the API gate that OS/2 offers its DOS sessions, for testing
; the OS/2 build's DOS launcher under a plain DOS (nasm -f bin -o GATE.COM gate.asm).
;
;   GATE [V=major.minor.maker] [F=ordinal:code]... [P] [D=ticks] [L=log file]
;
; V   the DOS version that INT 21h AH=30h reports (decimal; default 20.40.0, OS/2 Warp 4).
; F   the gate call with this ordinal (hexadecimal) returns this code (decimal) and does
;     nothing else; DosStartSession still counts as started with 457.
; P   \SEM32\TARVINO exists already, held by another process and posted (left from a run).
; D   timer ticks from a started session to the post of the semaphore, which stands for the
;     OS/2 program's end (default 3; 0 posts at once).
; L   the log file (default C:\GATE.LOG), made empty at installation.
;
; Gate calls (INT 21h, AH=64h, CX=636Ch, BX=ordinal) are answered like OS/2: one event
; semaphore (create 0144h, open 0145h, close 0146h, reset 0147h, wait 0149h) and
; DosStartSession (0025h). Every call appends one line to the log:
;   ORD=oooo AX=.... BX=.... CX=.... DX=.... SI=.... DI=.... DS=.... ES=.... RC=nnnnn ...
; followed by NAME=<text> (create, open), COUNT=<posts> (reset), ENTRY=<posts at the start of
; the wait> POSTED=<posts when it ended> (wait), or for DosStartSession the record as
; REC=<120 hex digits> and the lines TITLE=, PGMNAME=, INPUTS= with the texts it points to.
; A handle other than the one handed out gives ERROR_INVALID_HANDLE (6).

cpu 8086
bits 16
org 100h

HANDLE_LO       equ 0042h
HANDLE_HI       equ 8001h

        jmp init

old21           dd 0
old1c           dd 0
ver_major       db 20
ver_minor       db 40
ver_maker       db 0
; per ordinal: the forced return code, or FFFFh for the emulated behaviour
ordinals        dw 0025h, 0144h, 0145h, 0146h, 0147h, 0149h
ORD_COUNT       equ ($ - ordinals) / 2
forced          times ORD_COUNT dw 0FFFFh
sem_exists      db 0
sem_opens       dw 0
sem_posts       dw 0
post_delay      dw 3
countdown       dw 0
counting        db 0
log_path        db 'C:\GATE.LOG', 0
                times 80 db 0
; the caller's registers
r_ax dw 0
r_bx dw 0
r_cx dw 0
r_dx dw 0
r_si dw 0
r_di dw 0
r_ds dw 0
r_es dw 0
rc              dw 0
line            times 600 db 0
line_end:

int21:
        cmp ah, 30h
        je version
        cmp ah, 64h
        jne .chain
        cmp cx, 636Ch
        je gate
.chain:
        jmp far [cs:old21]

version:
        mov al, [cs:ver_major]
        mov ah, [cs:ver_minor]
        mov bh, [cs:ver_maker]
        xor bl, bl
        xor cx, cx
        iret

int1c:
        cmp byte [cs:counting], 0
        je .chain
        dec word [cs:countdown]
        jnz .chain
        mov byte [cs:counting], 0
        inc word [cs:sem_posts]
.chain:
        jmp far [cs:old1c]

; Calls the DOS below this program.
dos:
        pushf
        call far [cs:old21]
        ret

gate:
        push bx
        push cx
        push dx
        push si
        push di
        push bp
        push ds
        push es
        mov [cs:r_ds], ds
        push cs
        pop ds
        mov [r_ax], ax
        mov [r_bx], bx
        mov [r_cx], cx
        mov [r_dx], dx
        mov [r_si], si
        mov [r_di], di
        mov [r_es], es
        push cs
        pop es
        cld

        mov di, line
        mov si, t_ord
        call put_z
        mov ax, [r_bx]
        call put_hex
        mov si, t_regs
        mov bx, r_ax
        mov cx, 8
.reg:
        call put_z                          ; " AX=" and the others, one after the other
        mov ax, [bx]
        call put_hex
        add bx, 2
        loop .reg

        ; the ordinal's slot
        mov ax, [r_bx]
        xor bx, bx
.find:
        cmp bx, ORD_COUNT * 2
        je .unknown
        cmp [ordinals + bx], ax
        je .found
        add bx, 2
        jmp .find
.unknown:
        mov word [rc], 1                    ; ERROR_INVALID_FUNCTION
        jmp .log
.found:
        mov ax, [forced + bx]
        mov [rc], ax
        cmp ax, 0FFFFh
        jne .forced
        mov word [rc], 0
        call [handlers + bx]
        jmp .log
.forced:
        cmp bx, 0                           ; a forced DosStartSession: record it all the same
        jne .log
        call start_session
        cmp word [rc], 457
        jne .log
        call session_started
.log:
        mov si, t_rc
        call put_z
        mov ax, [rc]
        call put_dec
        mov si, [extra]
        mov word [extra], 0
        or si, si
        jz .no_extra
        call si
.no_extra:
        mov si, t_crlf
        call put_z
        call write_line

        mov ax, [rc]
        pop es
        pop ds
        pop bp
        pop di
        pop si
        pop dx
        pop cx
        pop bx
        iret

handlers        dw start_normal, create, open, close, reset, wait_sem
extra           dw 0                        ; what to add to the log line

start_normal:
        call start_session
        call session_started
        ret

; A started session ends after the delay: then the semaphore is posted.
session_started:
        mov ax, [post_delay]
        or ax, ax
        jnz .later
        inc word [sem_posts]
        ret
.later:
        mov [countdown], ax
        mov byte [counting], 1
        ret

; Logs the record at the caller's DS:SI and the three texts it points to.
start_session:
        mov word [extra], log_record
        ret

log_record:
        push ds
        mov si, t_rec
        call put_z
        mov ds, [cs:r_ds]
        mov si, [cs:r_si]
        mov cx, 60
.byte:
        lodsb
        call put_hex_byte
        loop .byte
        pop ds
        mov bx, 8
        mov si, t_title
        call log_text
        mov bx, 12
        mov si, t_pgmname
        call log_text
        mov bx, 16
        mov si, t_inputs
        call log_text
        ret

; Adds CR LF, the label at SI and the text that the far pointer at record offset BX points to.
log_text:
        push si
        mov si, t_crlf
        call put_z
        pop si
        call put_z
        push ds
        mov ds, [cs:r_ds]
        mov si, [cs:r_si]
        lds si, [si + bx]
        mov cx, 300
.char:
        lodsb
        or al, al
        jz .done
        cmp di, line_end - 8
        jae .done
        stosb
        loop .char
.done:
        pop ds
        ret

create:
        mov word [extra], log_name
        cmp byte [sem_exists], 0
        je .new
        mov word [rc], 285                  ; ERROR_DUPLICATE_NAME
        ret
.new:
        mov byte [sem_exists], 1
        mov word [sem_opens], 1
        xor ax, ax
        cmp byte [r_ax], 0                  ; AL: initial state
        je .reset
        inc ax
.reset:
        mov [sem_posts], ax
        jmp give_handle

open:
        mov word [extra], log_name
        cmp byte [sem_exists], 0
        jne .there
        mov word [rc], 187                  ; ERROR_SEM_NOT_FOUND
        ret
.there:
        inc word [sem_opens]
give_handle:
        push ds
        mov ds, [cs:r_ds]
        mov si, [cs:r_si]
        mov word [si], HANDLE_LO
        mov word [si + 2], HANDLE_HI
        pop ds
        ret

log_name:
        mov si, t_name
        call put_z
        push ds
        mov ds, [cs:r_es]
        mov si, [cs:r_di]
        mov cx, 100
.char:
        lodsb
        or al, al
        jz .done
        stosb
        loop .char
.done:
        pop ds
        ret

; Carry set (and the return code set) unless DX:SI is the handle of an existing semaphore.
check_handle:
        cmp byte [sem_exists], 0
        je .bad
        cmp word [r_si], HANDLE_LO
        jne .bad
        cmp word [r_dx], HANDLE_HI
        jne .bad
        clc
        ret
.bad:
        mov word [rc], 6                    ; ERROR_INVALID_HANDLE
        stc
        ret

close:
        call check_handle
        jc .done
        dec word [sem_opens]
        jnz .done
        mov byte [sem_exists], 0
.done:
        ret

reset:
        call check_handle
        jc .done
        mov word [extra], log_count
        mov ax, [sem_posts]
        mov [count], ax
        push ds
        mov ds, [cs:r_es]
        mov si, [cs:r_di]
        mov [si], ax
        mov word [si + 2], 0
        pop ds
        or ax, ax
        jnz .was_posted
        mov word [rc], 300                  ; ERROR_ALREADY_RESET
        ret
.was_posted:
        mov word [sem_posts], 0
.done:
        ret

log_count:
        mov si, t_count
        call put_z
        mov ax, [count]
        jmp put_dec

wait_sem:
        call check_handle
        jc .done
        mov word [extra], log_wait
        mov ax, [sem_posts]
        mov [count], ax
        sti
.idle:
        cmp word [sem_posts], 0
        jne .posted
        hlt
        jmp .idle
.posted:
        cli
.done:
        ret

log_wait:
        mov si, t_entry
        call put_z
        mov ax, [count]
        call put_dec
        mov si, t_posted
        call put_z
        mov ax, [sem_posts]
        jmp put_dec

count           dw 0

; Appends the zero-terminated text at SI (in this segment) to the line at ES:DI; SI ends
; behind the zero.
put_z:
        lodsb
        or al, al
        jz .done
        stosb
        jmp put_z
.done:
        ret

put_hex:
        push ax
        mov al, ah
        call put_hex_byte
        pop ax
put_hex_byte:
        push cx
        push ax
        mov cl, 4
        shr al, cl
        call .nibble
        pop ax
        push ax
        and al, 0Fh
        call .nibble
        pop ax
        pop cx
        ret
.nibble:
        add al, '0'
        cmp al, '9'
        jbe .store
        add al, 'A' - '9' - 1
.store:
        stosb
        ret

put_dec:
        push bx
        push cx
        push dx
        mov bx, 10
        xor cx, cx
.div:
        xor dx, dx
        div bx
        push dx
        inc cx
        or ax, ax
        jnz .div
.out:
        pop ax
        add al, '0'
        stosb
        loop .out
        pop dx
        pop cx
        pop bx
        ret

; Appends line .. DI to the log file.
write_line:
        mov cx, di
        sub cx, line
        push cx
        mov ax, 3D01h
        mov dx, log_path
        call dos
        pop cx
        jc .done
        mov bx, ax
        push cx
        mov ax, 4202h
        xor cx, cx
        xor dx, dx
        call dos
        pop cx
        mov ah, 40h
        mov dx, line
        call dos
        mov ah, 3Eh
        call dos
.done:
        ret

t_ord           db 'ORD=', 0
t_regs          db ' AX=', 0, ' BX=', 0, ' CX=', 0, ' DX=', 0
                db ' SI=', 0, ' DI=', 0, ' DS=', 0, ' ES=', 0
t_rc            db ' RC=', 0
t_name          db ' NAME=', 0
t_count         db ' COUNT=', 0
t_entry         db ' ENTRY=', 0
t_posted        db ' POSTED=', 0
t_rec           db ' REC=', 0
t_title         db 'TITLE=', 0
t_pgmname       db 'PGMNAME=', 0
t_inputs        db 'INPUTS=', 0
t_crlf          db 13, 10, 0
resident_end:

; ---- installation (not kept resident)
init:
        mov si, 81h
.token:
        call skip_blanks
        cmp al, 13
        je .install
        inc si
        and al, 0DFh                        ; upper case
        cmp al, 'P'
        je .p
        cmp byte [si], '='
        jne usage
        inc si
        cmp al, 'V'
        je .v
        cmp al, 'F'
        je .f
        cmp al, 'D'
        je .d
        cmp al, 'L'
        je .l
        jmp usage
.p:
        mov byte [sem_exists], 1
        mov word [sem_opens], 1
        mov word [sem_posts], 1
        jmp .token
.v:
        call read_dec
        mov [ver_major], al
        inc si
        call read_dec
        mov [ver_minor], al
        inc si
        call read_dec
        mov [ver_maker], al
        jmp .token
.f:
        call read_hex
        mov bp, ax
        inc si
        call read_dec
        xor bx, bx
.slot:
        cmp bx, ORD_COUNT * 2
        je usage
        cmp [ordinals + bx], bp
        je .set
        add bx, 2
        jmp .slot
.set:
        mov [forced + bx], ax
        jmp .token
.d:
        call read_dec
        mov [post_delay], ax
        jmp .token
.l:
        mov di, log_path
.lchar:
        lodsb
        cmp al, ' '
        jbe .lend
        stosb
        jmp .lchar
.lend:
        dec si
        mov byte [di], 0
        jmp .token

.install:
        mov ah, 3Ch                         ; an empty log
        xor cx, cx
        mov dx, log_path
        int 21h
        jc usage
        mov bx, ax
        mov ah, 3Eh
        int 21h
        mov ax, 3521h
        int 21h
        mov [old21], bx
        mov [old21 + 2], es
        mov ax, 351Ch
        int 21h
        mov [old1c], bx
        mov [old1c + 2], es
        mov ax, 2521h
        mov dx, int21
        int 21h
        mov ax, 251Ch
        mov dx, int1c
        int 21h
        mov es, [2Ch]                       ; the environment is not needed
        mov ah, 49h
        int 21h
        mov dx, (resident_end - $$ + 100h + 15) / 16
        mov ax, 3100h
        int 21h

usage:
        mov ah, 9
        mov dx, t_usage
        int 21h
        mov ax, 4C01h
        int 21h

skip_blanks:
        mov al, [si]
        cmp al, ' '
        jne .done
        inc si
        jmp skip_blanks
.done:
        ret

read_dec:
        xor ax, ax
.digit:
        mov bl, [si]
        sub bl, '0'
        cmp bl, 9
        ja .done
        mov cx, 10
        mul cx
        xor bh, bh
        add ax, bx
        inc si
        jmp .digit
.done:
        ret

read_hex:
        xor ax, ax
.digit:
        mov bl, [si]
        or bl, 20h
        sub bl, '0'
        cmp bl, 9
        jbe .add
        sub bl, 'a' - '0' - 10
        cmp bl, 10
        jb .done
        cmp bl, 15
        ja .done
.add:
        mov cl, 4
        shl ax, cl
        xor bh, bh
        add ax, bx
        inc si
        jmp .digit
.done:
        ret

t_usage db 'GATE [V=ma.mi.mk] [F=ord:code]... [P] [D=ticks] [L=file]', 13, 10, '$'
