; BRKKEY.COM, a resident Ctrl+Break for end-to-end runs of the DOS programs in DOSBox (test use
; only; DOSBox cannot press a key from outside). It presses Ctrl+Break at a chosen moment of the
; next program's run, as the BIOS does when the keys are pressed: bit 7 of the break flag at
; 0040:0071 set, then INT 1Bh (with Z: INT 23h, as DOS raises it when it sees Ctrl+C).
;
;   BRKKEY NAME KINDS N   arm (N from 1 to 65535): once a create or open (3Ch, 3Dh, 5Bh, 6Ch) or a delete or rename
;                         (41h, 56h) names a file NAME (the last part of the path, any case;
;                         * arms at once), count the events of KINDS, the arming call among
;                         them, and press Ctrl+Break right after the Nth one
;   BRKKEY ?              print "counted C fired F" for the last arming (F 0 or 1)
;
; KINDS, letters of INT 21h calls: C create (3Ch, 5Bh, 6Ch), O open (3Dh), W write to a file
; (40h, handle 5 and above), S write to the screen or its redirection (40h, handles 1 and 2),
; R read (3Fh), D delete (41h), N rename (56h), F commit (68h) or disk reset (0Dh), X close
; (3Eh); and T, a tick of the timer (INT 08h): the break then comes inside the hardware
; interrupt, wherever the program was. Z: the break through INT 23h instead of INT 1Bh.
; A DOS call is counted once DOS has carried it out, so the break comes as the call returns.
; The first run installs it (the next NAME KINDS N re-arms it); it stays until DOSBox ends.
;
; A stand-in for the keyboard. What it models: the BIOS's keyboard interrupt, on Ctrl+Break, sets
; bit 7 of 0040:0071 and calls INT 1Bh from inside a hardware interrupt, wherever the program
; was (T: the timer's interrupt, with the same reflection to real mode as the keyboard's); a
; break pressed while DOS carries out a call is seen by the program's INT 1Bh handler during
; that call, so that the program meets it as the call returns (the other kinds); DOS raises
; INT 23h when it sees Ctrl+C or that flag (Z). What it does not model: the BIOS also empties
; the keyboard buffer and puts a zero word into it; the real break comes in IRQ 1, not IRQ 0,
; and at a moment nobody chooses; DOS raises INT 23h inside the call, with the registers as
; at the call's start, and goes on with the call when the handler returns with IRET (here
; INT 23h comes after the call: for a handler that only notes the break, as the extender's
; does, the program meets it at the same point, with the call carried out once).
        org 100h

MAGIC equ 0FB42h                ; AX of the private INT 21h call between the two roles

start:  jmp main

old21:  dd 0
old08:  dd 0
armed:  db 0                    ; 0: waits for the name, 1: counting, 2: done
fired:  db 0
viaz:   db 0
kinds:  dw 0                    ; bits, see kindbit
target: dd 0                    ; N
count:  dd 0
name:   times 14 db 0           ; upper case, zero-terminated
kind:   dw 0                    ; the bit of the call being carried out, 0 if none
scratch: dw 0

; Bits of the kinds.
K_C equ 1
K_O equ 2
K_W equ 4
K_S equ 8
K_R equ 10h
K_D equ 20h
K_N equ 40h
K_F equ 80h
K_X equ 100h
K_T equ 200h

; Every call goes through the same far call, also once the break was pressed: DOS takes the
; return address of an EXEC for the child's INT 22h, which so stays the same.
handler21:
        cmp ax, MAGIC
        je control
        push ax
        call classify           ; -> [cs:kind]
        pop ax
        cmp byte [cs:armed], 0
        jne .call
        call match              ; arms on the name
.call:
        pushf
        call far [cs:old21]
        ; DOS's flags and registers go back to the caller as they are.
        pushf
        push ax
        mov ax, [cs:kind]
        call count_event
        pop ax
        popf
        retf 2

; The private call: DS:SI = the parameters (armed, viaz, kinds, target, name), or SI = 0 for
; the counts; answers AX = 42FBh and, for the counts, CX:DX = count, BL = fired.
control:
        cmp si, 0
        je .query
        push es
        push di
        push cx
        push cs
        pop es
        mov di, armed
        mov cx, name + 14 - armed
        cld
        rep movsb
        mov word [cs:count], 0
        mov word [cs:count + 2], 0
        mov byte [cs:fired], 0
        pop cx
        pop di
        pop es
        mov ax, 42FBh
        iret
.query:
        mov dx, [cs:count]
        mov cx, [cs:count + 2]
        mov bl, [cs:fired]
        mov ax, 42FBh
        iret

; [cs:kind] = the kind bit of the call in AH (BX the handle for 40h), or 0.
classify:
        push bx
        mov word [cs:kind], 0
        cmp ah, 3Ch
        je .c
        cmp ah, 5Bh
        je .c
        cmp ah, 6Ch
        je .c
        cmp ah, 3Dh
        je .o
        cmp ah, 3Fh
        je .r
        cmp ah, 41h
        je .d
        cmp ah, 56h
        je .n
        cmp ah, 68h
        je .f
        cmp ah, 0Dh
        je .f
        cmp ah, 3Eh
        je .x
        cmp ah, 40h
        jne .done
        cmp bx, 5
        jae .w
        cmp bx, 1
        je .s
        cmp bx, 2
        je .s
        jmp .done
.c:     mov bx, K_C
        jmp .set
.o:     mov bx, K_O
        jmp .set
.r:     mov bx, K_R
        jmp .set
.d:     mov bx, K_D
        jmp .set
.n:     mov bx, K_N
        jmp .set
.f:     mov bx, K_F
        jmp .set
.x:     mov bx, K_X
        jmp .set
.w:     mov bx, K_W
        jmp .set
.s:     mov bx, K_S
.set:   mov [cs:kind], bx
.done:  pop bx
        ret

; Arms when the call in AH names the file: DS:DX (DS:SI for 6Ch) ends with the name.
match:
        cmp ah, 3Ch
        je .dx
        cmp ah, 3Dh
        je .dx
        cmp ah, 5Bh
        je .dx
        cmp ah, 41h
        je .dx
        cmp ah, 56h
        je .dx
        cmp ah, 6Ch
        jne .no
        push si
        jmp .test
.dx:    push si
        mov si, dx
.test:  push ax
        push bx
        push di
        ; si = the path's end
        mov bx, si
.end:   cmp byte [si], 0
        je .ended
        inc si
        jmp .end
.ended: mov di, name
.len:   cmp byte [cs:di], 0
        je .lened
        inc di
        jmp .len
.lened: ; compare backwards: di over the name, si over the path
.back:  cmp di, name
        je .whole
        cmp si, bx
        je .fail
        dec di
        dec si
        mov al, [si]
        cmp al, 'a'
        jb .cmp
        cmp al, 'z'
        ja .cmp
        sub al, 32
.cmp:   cmp al, [cs:di]
        jne .fail
        jmp .back
.whole: ; the name must be a whole last part of the path
        cmp si, bx
        je .yes
        mov al, [si - 1]
        cmp al, '\'
        je .yes
        cmp al, '/'
        je .yes
        cmp al, ':'
        je .yes
        jmp .fail
.yes:   mov byte [cs:armed], 1
.fail:  pop di
        pop bx
        pop ax
        pop si
.no:    ret

; Counts the event of kind bit AX when counting and of a wanted kind; presses Ctrl+Break at
; the Nth. Keeps every register and the flags but AX.
count_event:
        cmp byte [cs:armed], 1
        jne .ret
        test ax, [cs:kinds]
        jz .ret
        add word [cs:count], 1
        adc word [cs:count + 2], 0
        mov ax, [cs:count + 2]
        cmp ax, [cs:target + 2]
        jb .ret
        mov ax, [cs:count]
        cmp ax, [cs:target]
        jb .ret
        mov byte [cs:armed], 2
        mov byte [cs:fired], 1
        ; as the BIOS's keyboard interrupt does on Ctrl+Break
        push ds
        mov ax, 40h
        mov ds, ax
        or byte [71h], 80h
        pop ds
        cmp byte [cs:viaz], 0
        jne .z
        int 1Bh
        ret
.z:     int 23h
.ret:   ret

handler08:
        pushf
        call far [cs:old08]
        push ax
        mov ax, K_T
        call count_event
        pop ax
        iret

; ---------------------------------------------------------------------------------------------
; Not resident: the command line.
main:
        cld
        mov si, 81h
        call skip
        cmp byte [si], '?'
        je query
        ; NAME
        mov di, p_name
        mov cx, 13
.name:  lodsb
        cmp al, ' '
        je .named
        cmp al, 13
        je usage
        cmp al, 'a'
        jb .up
        cmp al, 'z'
        ja .up
        sub al, 32
.up:    stosb
        loop .name
        jmp usage
.named: mov byte [di], 0
        cmp byte [p_name], '*'
        jne .kinds
        mov byte [p_name], 0
        mov byte [p_armed], 1
        ; KINDS
.kinds: call skip
.kind:  lodsb
        cmp al, ' '
        je .number
        cmp al, 13
        je usage
        and al, 0DFh
        cmp al, 'Z'
        jne .letter
        mov byte [p_viaz], 1
        jmp .kind
.letter:
        mov di, letters
        mov cx, 10
        push cx
        mov bx, di
        mov ah, al
.find:  cmp ah, [di]
        je .found
        inc di
        loop .find
        pop cx
        jmp usage
.found: pop cx
        sub di, bx              ; the bit's number
        mov cx, di
        mov ax, 1
        shl ax, cl
        or [p_kinds], ax
        jmp .kind
        ; N, decimal
.number:
        call skip
        xor bx, bx
        xor cx, cx
.digit: lodsb
        cmp al, '0'
        jb .end
        cmp al, '9'
        ja .end
        inc cx
        sub al, '0'
        xor ah, ah
        xchg ax, bx
        mov dx, 10
        mul dx
        add bx, ax
        jmp .digit
.end:   test cx, cx
        jz usage
        mov [p_target], bx
        ; resident already? then it takes the new parameters
        mov si, p_armed
        mov ax, MAGIC
        int 21h
        cmp ax, 42FBh
        je done
        ; install: the parameters into the resident part, the hooks, stay
        mov si, p_armed
        mov di, armed
        mov cx, name + 14 - armed
        rep movsb
        mov ax, 3521h
        int 21h
        mov [old21], bx
        mov [old21 + 2], es
        mov ax, 3508h
        int 21h
        mov [old08], bx
        mov [old08 + 2], es
        mov ax, 2521h
        mov dx, handler21
        int 21h
        mov ax, 2508h
        mov dx, handler08
        int 21h
        mov dx, (main - start + 100h + 15) / 16
        mov ax, 3100h
        int 21h

done:   mov ax, 4C00h
        int 21h

query:  xor si, si
        mov ax, MAGIC
        int 21h
        cmp ax, 42FBh
        jne usage
        push bx
        push dx
        mov dx, t_counted
        mov ah, 09h
        int 21h
        pop ax
        call decimal            ; the count below 65536 is enough for a run's calls
        mov dx, t_fired
        mov ah, 09h
        int 21h
        pop ax
        xor ah, ah
        call decimal
        mov dx, t_crlf
        mov ah, 09h
        int 21h
        jmp done

usage:  mov dx, t_usage
        mov ah, 09h
        int 21h
        mov ax, 4C02h
        int 21h

; Skips blanks at si.
skip:   cmp byte [si], ' '
        jne .ret
        inc si
        jmp skip
.ret:   ret

; Prints ax in decimal.
decimal:
        mov bx, 10
        xor cx, cx
.div:   xor dx, dx
        div bx
        push dx
        inc cx
        test ax, ax
        jnz .div
.out:   pop dx
        add dl, '0'
        mov ah, 02h
        int 21h
        loop .out
        ret

letters:   db 'COWSRDNFXT'
t_counted: db 'counted $'
t_fired:   db ' fired $'
t_crlf:    db 13, 10, '$'
t_usage:   db 'BRKKEY NAME KINDS N | BRKKEY ?', 13, 10, '$'

; The parameters as the resident part keeps them (armed .. name).
p_armed:  db 0
p_fired:  db 0
p_viaz:   db 0
p_kinds:  dw 0
p_target: dd 0
p_count:  dd 0
p_name:   times 14 db 0
