; A resident key feeder for end-to-end runs of the DOS programs in DOSBox (test use only).
; A program's countdown empties the keyboard buffer before it waits, so keys pushed in advance
; are lost. This hooks INT 16h: after THRESHOLD polls in a row (AH=01h/11h) that found no key,
; it pushes the next key of its list into the BIOS buffer (AH=05h), so the waiting program sees
; it as typed. Assembled per run: nasm -f bin -DKEYS="dw 1C0Dh, ..." -DKEYCOUNT=n
        org 100h
THRESHOLD equ 20

start:  jmp install

old16:  dd 0
index:  dw 0
empty:  dw 0
scratch: dw 0
keys:   KEYS
count:  dw KEYCOUNT

handler:
        cmp ah, 01h
        je poll
        cmp ah, 11h
        je poll
        jmp far [cs:old16]
poll:
        push ax
        pushf
        call far [cs:old16]
        jnz .key
        inc word [cs:empty]
        cmp word [cs:empty], THRESHOLD
        jb .none
        mov word [cs:empty], 0
        push bx
        push cx
        mov bx, [cs:index]
        cmp bx, [cs:count]
        jae .nomore
        shl bx, 1
        mov cx, [cs:keys + bx]
        mov ah, 05h
        pushf
        call far [cs:old16]
        inc word [cs:index]
.nomore:
        pop cx
        pop bx
.none:
        pop ax
        ; Poll again so that the caller sees a key pushed just now.
        pushf
        call far [cs:old16]
        retf 2
.key:
        mov word [cs:empty], 0
        pop word [cs:scratch]   ; the saved AX; POP leaves the flags alone
        retf 2

install:
        mov ax, 3516h
        int 21h
        mov [old16], bx
        mov [old16 + 2], es
        mov ax, 2516h
        mov dx, handler
        int 21h
        mov dx, (install - start + 100h + 15) / 16
        mov ax, 3100h
        int 21h
