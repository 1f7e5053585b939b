; MSTATE.COM: prints the machine state a DOS program must leave as it found it, one line:
; A20 (XMS 07h), the largest free XMS block in KiB, the video mode, the PIC masks, vector 1Bh
; and a sum over the whole interrupt vector table.
        org 100h
        mov ax, 4310h
        int 2Fh
        mov [xms], bx
        mov [xms + 2], es
        mov si, t_a20
        call text
        mov ah, 07h
        call far [xms]
        call hex4
        mov si, t_free
        call text
        mov ah, 08h
        call far [xms]
        call hex4
        mov si, t_video
        call text
        mov ah, 0Fh
        int 10h
        xor ah, ah
        call hex4
        mov si, t_pic
        call text
        in al, 0A1h
        mov ah, al
        in al, 21h
        call hex4
        mov si, t_1b
        call text
        xor ax, ax
        mov es, ax
        mov ax, [es:1Bh*4 + 2]
        call hex4
        mov ax, [es:1Bh*4]
        call hex4
        mov si, t_ivt
        call text
        xor si, si
        xor dx, dx
        mov cx, 512
.sum:   add dx, [es:si]
        rol dx, 1
        add si, 2
        loop .sum
        mov ax, dx
        call hex4
        mov si, t_end
        call text
        mov ax, 4C00h
        int 21h

text:   lodsb
        test al, al
        jz .done
        mov dl, al
        mov ah, 02h
        int 21h
        jmp text
.done:  ret

hex4:   mov cx, 4
.d:     rol ax, 4
        push ax
        and al, 0Fh
        add al, '0'
        cmp al, '9'
        jbe .p
        add al, 7
.p:     mov dl, al
        mov ah, 02h
        int 21h
        pop ax
        loop .d
        ret

xms     dd 0
t_a20   db 'A20 ', 0
t_free  db ' XMS ', 0
t_video db ' video ', 0
t_pic   db ' PIC ', 0
t_1b    db ' INT1B ', 0
t_ivt   db ' IVT ', 0
t_end   db 13, 10, 0
