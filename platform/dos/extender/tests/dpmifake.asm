; DPMIFAKE.COM: a resident stand-in for a DPMI host, for checking the extender's DPMI client
; where no host exists (DOSBox has none). It offers what the client uses, as the DPMI 0.9
; interface describes it: INT 2Fh AX=1687h, the mode switch (32-bit clients), INT 31h 0000h,
; 0003h, 0007h-0009h, 0200h-0203h, 0300h, 0500h-0502h, and INT 21h from protected mode (AH=4Ch
; ends the client, other calls are passed down with the general registers). Simplifications:
; the client runs in ring 0 without paging; all IRQs are masked while it runs in protected mode
; (they wait for the next switch to real mode); memory is one XMS block handed out in order.
        org 100h
        jmp install

SEL_HCODE       equ 08h
SEL_HDATA       equ 10h
SEL_HCODE16     equ 18h
SEL_HDATA16     equ 20h
SEL_CCS         equ 28h
SEL_CDS         equ 30h
SEL_CSS         equ 38h
SEL_CES         equ 40h
SEL_FREE        equ 48h                     ; 24 descriptors to hand out
SEL_FREE_END    equ 48h + 24*8
SEL_FLAT        equ SEL_FREE_END            ; base 0, 4 GiB

old2f           dd 0
seg_self        dw 0
host_lin        dd 0
xms             dd 0
xms_handle      dw 0
block_lin       dd 0
block_size      dd 0
block_used      dd 0
next_free       dw SEL_FREE
pic1            db 0
pic2            db 0
exc_handlers    times 15*8 db 0             ; offset dd, selector dw, pad
ret_ip          dw 0
ret_cs          dw 0
c_sp            dw 0
c_ss            dw 0
c_ds            dw 0
psp             dw 0
pm_esp          dd 0
pm_ss           dw 0
rm_vec          db 0
exit_code       db 0
rmr             times 50 db 0
rm_target       dd 0
rm_saved_sp     dw 0
exc_frame       times 7 dd 0                ; vector, err, eip, cs, eflags, esp, ss
resume          times 6 dd 0                ; err, eip, cs, eflags, esp, ss (after the handler)
gdtr            dw gdt_end - gdt - 1
                dd 0
idtr            dw 256*8 - 1
                dd 0
rm_idtr         dw 3FFh
                dd 0

align 8
gdt:
        dq 0
        dw 0FFFFh, 0
        db 0, 9Ah, 0CFh, 0                  ; 08h host code, 32-bit
        dw 0FFFFh, 0
        db 0, 92h, 0CFh, 0                  ; 10h host data
        dw 0FFFFh, 0
        db 0, 9Ah, 0, 0                     ; 18h host code, 16-bit
        dw 0FFFFh, 0
        db 0, 92h, 0, 0                     ; 20h host data, 16-bit
        dw 0FFFFh, 0
        db 0, 9Ah, 0, 0                     ; 28h client CS
        dw 0FFFFh, 0
        db 0, 92h, 0, 0                     ; 30h client DS
        dw 0FFFFh, 0
        db 0, 92h, 0, 0                     ; 38h client SS
        dw 0FFFFh, 0
        db 0, 92h, 0, 0                     ; 40h PSP
        times 24 dq 0
        dw 0FFFFh, 0
        db 0, 92h, 0CFh, 0                  ; flat data
gdt_end:

idt:    times 256 dq 0

        times 1024 db 0
host_stack:

; ---------------------------------------------------------------------------------------------
bits 16
int2f:
        cmp ax, 1687h
        je .dpmi
        jmp far [cs:old2f]
.dpmi:
        xor ax, ax
        mov bx, 1
        mov cl, 3
        mov dx, 005Ah
        xor si, si
        push cs
        pop es
        mov di, entry
        iret

; di = descriptor (in gdt), eax = base
set_base:
        mov [cs:di + 2], ax
        push eax
        shr eax, 16
        mov [cs:di + 4], al
        mov [cs:di + 7], ah
        pop eax
        ret

; The mode switch: far-called from real mode with AX = 1.
entry:
        cli
        pop word [cs:ret_ip]
        pop word [cs:ret_cs]
        mov [cs:c_sp], sp
        mov [cs:c_ss], ss
        mov [cs:c_ds], ds
        push cs
        pop ds
        mov ah, 62h
        int 21h
        mov [psp], bx
        ; fresh state for this client
        mov word [next_free], SEL_FREE
        mov di, exc_handlers
        mov cx, 15*8
        push cs
        pop es
        xor al, al
        rep stosb
        mov di, gdt + SEL_FREE
        mov cx, 24*8
        rep stosb
        ; all XMS for the client, A20 on
        mov ax, 4310h
        int 2Fh
        mov [xms], bx
        mov [xms + 2], es
        mov ah, 88h
        xor bl, bl
        call far [xms]
        sub eax, 64
        mov [block_size], eax
        mov edx, eax
        mov ah, 89h
        call far [xms]
        mov [xms_handle], dx
        mov ah, 0Ch
        call far [xms]
        shl edx, 16
        mov dx, bx
        mov [block_lin], edx
        shl dword [block_size], 10
        mov dword [block_used], 0
        mov ah, 05h
        call far [xms]
        ; descriptors
        movzx eax, word [seg_self]
        shl eax, 4
        mov [host_lin], eax
        mov di, gdt + SEL_HCODE
        call set_base
        mov di, gdt + SEL_HDATA
        call set_base
        mov di, gdt + SEL_HCODE16
        call set_base
        mov di, gdt + SEL_HDATA16
        call set_base
        add eax, gdt
        mov [gdtr + 2], eax
        mov eax, [host_lin]
        add eax, idt
        mov [idtr + 2], eax
        movzx eax, word [ret_cs]
        shl eax, 4
        mov di, gdt + SEL_CCS
        call set_base
        movzx eax, word [c_ds]
        shl eax, 4
        mov di, gdt + SEL_CDS
        call set_base
        movzx eax, word [c_ss]
        shl eax, 4
        mov di, gdt + SEL_CSS
        call set_base
        movzx eax, word [psp]
        shl eax, 4
        mov di, gdt + SEL_CES
        call set_base
        ; IDT: exceptions 0..14, INT 21h, INT 31h; any other vector ends the client
        mov di, idt
        mov cx, 256
        mov ax, unexpected
.u:     call set_gate
        add di, 8
        loop .u
        mov si, gate_table
        mov di, idt
        mov cx, 15
.g:     lodsw
        call set_gate
        add di, 8
        loop .g
        mov ax, pm_int21
        mov di, idt + 21h*8
        call set_gate
        mov ax, pm_int31
        mov di, idt + 31h*8
        call set_gate
        call to_pm_16
bits 32
        ; client: CS:IP back, SS:SP, DS, ES = PSP, CF clear
        mov ax, SEL_CSS
        mov ss, ax
        movzx esp, word [c_sp]
        mov ax, SEL_CES
        mov es, ax
        xor eax, eax
        mov fs, ax
        mov gs, ax
        movzx eax, word [ret_ip]
        push dword SEL_CCS
        push eax
        mov ax, SEL_CDS
        mov ds, ax
        clc
        retf

bits 16
; ax = handler offset, di = gate
set_gate:
        mov [di], ax
        mov word [di + 2], SEL_HCODE
        mov word [di + 4], 8E00h
        mov word [di + 6], 0
        ret

; Real mode -> protected mode (host selectors, IRQs masked); returns in 32-bit code.
to_pm_16:
        cli
        pop word [cs:.ret]
        in al, 21h
        mov [cs:pic1], al
        in al, 0A1h
        mov [cs:pic2], al
        mov al, 0FFh
        out 21h, al
        out 0A1h, al
        o32 lgdt [cs:gdtr]
        o32 lidt [cs:idtr]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword SEL_HCODE:.pm
bits 32
.pm:
        mov ax, SEL_HDATA
        mov ds, ax
        movzx eax, word [.ret]
        jmp eax
.ret    dw 0

; Protected mode (DS = host data, interrupts off) -> runs the real-mode routine at bx, back.
; Keeps the caller's SS:ESP; general registers as the routine leaves them.
rm_call:
        mov [pm_esp], esp
        mov [pm_ss], ss
        mov [.proc], bx
        jmp SEL_HCODE16:.p16
bits 16
.p16:
        mov ax, SEL_HDATA16
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov esp, host_stack
        mov eax, cr0
        and al, 0FEh
        mov cr0, eax
        push word [seg_self]
        push word .rm
        retf
.rm:
        mov ax, cs
        mov ds, ax
        mov es, ax
        mov ss, ax
        o32 lidt [rm_idtr]
        mov al, [pic1]
        out 21h, al
        mov al, [pic2]
        out 0A1h, al
        call [.proc]
        call to_pm_16
bits 32
        mov ax, SEL_HDATA
        mov ds, ax
        mov es, ax
        lss esp, [pm_esp]
        ret
.proc   dw 0

bits 16
; rmr with the interrupt rm_vec (ss:sp zero: our stack)
rm_do_int:
        xor ax, ax
        mov es, ax
        movzx bx, byte [rm_vec]
        shl bx, 2
        mov eax, [es:bx]
        mov [rm_target], eax
        mov [rm_saved_sp], sp
        mov ax, [rmr + 48]
        or ax, [rmr + 46]
        jz .stack
        mov ss, [rmr + 48]
        mov sp, [rmr + 46]
.stack:
        mov ax, [rmr + 32]
        and ax, 0CD5h
        or ax, 0200h
        push ax
        mov eax, [rmr + 28]
        mov ebx, [rmr + 16]
        mov ecx, [rmr + 24]
        mov edx, [rmr + 20]
        mov esi, [rmr + 4]
        mov edi, [rmr + 0]
        mov ebp, [rmr + 8]
        mov es, [rmr + 34]
        mov fs, [rmr + 38]
        mov gs, [rmr + 40]
        mov ds, [cs:rmr + 36]
        call far [cs:rm_target]
        pushf
        mov [cs:rmr + 28], eax
        mov [cs:rmr + 16], ebx
        mov [cs:rmr + 24], ecx
        mov [cs:rmr + 20], edx
        mov [cs:rmr + 4], esi
        mov [cs:rmr + 0], edi
        mov [cs:rmr + 8], ebp
        mov [cs:rmr + 34], es
        mov [cs:rmr + 36], ds
        mov [cs:rmr + 38], fs
        mov [cs:rmr + 40], gs
        pop word [cs:rmr + 32]
        cli
        mov ax, cs
        mov ds, ax
        mov ss, ax
        mov sp, [rm_saved_sp]
        ret

; the client's end: free the XMS block, A20 off, INT 21h AH=4Ch
rm_terminate:
        sti
        mov ah, 0Dh
        mov dx, [xms_handle]
        call far [xms]
        mov ah, 0Ah
        mov dx, [xms_handle]
        call far [xms]
        mov ah, 06h
        call far [xms]
        mov al, [exit_code]
        mov ah, 4Ch
        int 21h

bits 32
; base of selector ax -> eax (from our GDT)
sel_base:
        movzx eax, ax
        and al, 0F8h
        push ebx
        lea ebx, [gdt + eax]
        mov eax, [ebx + 2]
        and eax, 0FFFFFFh
        mov bl, [ebx + 7]
        shl ebx, 24
        or eax, ebx
        pop ebx
        ret

; INT 21h from protected mode
pm_int21:
        push ds
        push SEL_HDATA
        pop ds
        cmp ah, 4Ch
        jne .pass
        mov [exit_code], al
        mov bx, rm_terminate
        jmp rm_call
.pass:
        ; the general registers down and back; CF in the caller's flags
        mov [rmr + 28], eax
        mov [rmr + 16], ebx
        mov [rmr + 24], ecx
        mov [rmr + 20], edx
        mov [rmr + 4], esi
        mov [rmr + 0], edi
        mov dword [rmr + 46], 0
        mov word [rmr + 32], 0
        mov byte [rm_vec], 21h
        push ebp
        mov bx, rm_do_int
        call rm_call
        pop ebp
        mov eax, [rmr + 28]
        mov ebx, [rmr + 16]
        mov ecx, [rmr + 24]
        mov edx, [rmr + 20]
        mov esi, [rmr + 4]
        mov edi, [rmr + 0]
        test byte [rmr + 32], 1
        pop ds
        jnz set_cf
        jmp clear_cf

; The caller's frame: eip, cs, eflags (ring 0, no stack switch). SP-sized per the stack.
set_cf:
        push ebp
        mov ebp, esp
        or byte [ss:ebp + 12], 1
        pop ebp
        iretd
clear_cf:
        push ebp
        mov ebp, esp
        and byte [ss:ebp + 12], 0FEh
        pop ebp
        iretd

pm_int31:
        push ds
        push es
        push ebp
        push SEL_HDATA
        pop ds
        cmp ax, 0000h
        je .alloc
        cmp ax, 0003h
        je .incr
        cmp ax, 0007h
        je .base
        cmp ax, 0008h
        je .limit
        cmp ax, 0009h
        je .rights
        cmp ax, 0200h
        je .get_rm
        cmp ax, 0201h
        je .set_rm
        cmp ax, 0202h
        je .get_exc
        cmp ax, 0203h
        je .set_exc
        cmp ax, 0300h
        je .simulate
        cmp ax, 0500h
        je .meminfo
        cmp ax, 0501h
        je .memalloc
        cmp ax, 0502h
        je .ok
.fail:
        pop ebp
        pop es
        pop ds
        jmp set_cf
.ok:
        pop ebp
        pop es
        pop ds
        jmp clear_cf

.alloc:                                     ; cx descriptors: data, base 0, limit 0
        movzx eax, word [next_free]
        movzx ebp, cx
        shl ebp, 3
        add ebp, eax
        cmp ebp, SEL_FREE_END
        ja .fail
        mov [next_free], bp
.init:  cmp eax, ebp
        jae .alloc_done
        mov dword [gdt + eax], 0
        mov dword [gdt + eax + 4], 00409200h
        add eax, 8
        jmp .init
.alloc_done:
        movzx eax, word [next_free]
        movzx ebp, cx
        shl ebp, 3
        sub eax, ebp
        jmp .ok
.incr:  mov ax, 8
        jmp .ok
.base:
        movzx ebp, bx
        and ebp, 0FFF8h
        mov [ds:gdt + ebp + 2], dx
        mov [ds:gdt + ebp + 4], cl
        mov [ds:gdt + ebp + 7], ch
        jmp .ok
.limit:
        movzx ebp, bx
        and ebp, 0FFF8h
        push eax
        mov ax, cx
        shl eax, 16
        mov ax, dx
        and byte [ds:gdt + ebp + 6], 70h       ; G off, limit bits off
        cmp eax, 0FFFFFh
        jbe .small
        shr eax, 12
        or byte [ds:gdt + ebp + 6], 80h
.small: mov [ds:gdt + ebp], ax
        shr eax, 16
        and al, 0Fh
        or [ds:gdt + ebp + 6], al
        pop eax
        jmp .ok
.rights:
        movzx ebp, bx
        and ebp, 0FFF8h
        mov [ds:gdt + ebp + 5], cl
        push eax
        mov al, [ds:gdt + ebp + 6]
        and al, 0Fh
        mov ah, ch
        and ah, 0F0h
        or al, ah
        mov [ds:gdt + ebp + 6], al
        pop eax
        jmp .ok
.get_rm:
        movzx ebp, bl
        shl ebp, 2
        call flat_es
        mov dx, [es:ebp]
        mov cx, [es:ebp + 2]
        jmp .ok
.set_rm:
        movzx ebp, bl
        shl ebp, 2
        call flat_es
        mov [es:ebp], dx
        mov [es:ebp + 2], cx
        jmp .ok
.get_exc:
        movzx ebp, bl
        cmp ebp, 15
        jae .fail
        mov edx, [exc_handlers + ebp*8]
        mov cx, [exc_handlers + ebp*8 + 4]
        jmp .ok
.set_exc:
        movzx ebp, bl
        cmp ebp, 15
        jae .fail
        mov [exc_handlers + ebp*8], edx
        mov [exc_handlers + ebp*8 + 4], cx
        jmp .ok
.meminfo:                                   ; es:edi, 48 bytes; first: largest block
        mov eax, [block_size]
        sub eax, [block_used]
        mov ebp, [esp + 4]                  ; the caller's es
        push eax
        mov ax, bp
        mov es, ax
        pop eax
        mov [es:edi], eax
        mov ecx, 11
        push edi
.mi:    add edi, 4
        mov dword [es:edi], -1
        loop .mi
        pop edi
        mov ax, 0500h
        jmp .ok
.memalloc:                                  ; bx:cx bytes -> bx:cx linear, si:di handle
        shl ebx, 16
        mov bx, cx
        add ebx, 0FFFh
        and ebx, 0FFFFF000h
        mov eax, [block_used]
        add eax, ebx
        cmp eax, [block_size]
        ja .fail
        mov ebx, [block_lin]
        add ebx, [block_used]
        mov [block_used], eax
        mov cx, bx
        shr ebx, 16
        xor si, si
        mov di, 1
        mov ax, 0501h
        jmp .ok
.simulate:                                  ; bl = vector, es:edi = registers
        mov ax, [esp + 4]                   ; the caller's es
        call sel_base
        add eax, edi
        mov ebp, eax                        ; linear address of the block
        push edi
        push esi
        push ecx
        mov [rm_vec], bl
        call flat_es
        xor ecx, ecx
.in:    mov al, [es:ebp + ecx]
        mov [rmr + ecx], al
        inc ecx
        cmp ecx, 50
        jb .in
        push ebp
        push ebx
        mov bx, rm_do_int
        call rm_call
        pop ebx
        pop ebp
        call flat_es
        xor ecx, ecx
.out:   mov al, [rmr + ecx]
        mov [es:ebp + ecx], al
        inc ecx
        cmp ecx, 50
        jb .out
        pop ecx
        pop esi
        pop edi
        mov ax, 0300h
        jmp .ok

; es = flat data (a descriptor of our own: base 0); keeps the other registers
flat_es:
        push eax
        mov ax, SEL_FLAT
        mov es, ax
        pop eax
        ret

unexpected:
        push SEL_HDATA
        pop ds
        mov byte [exit_code], 253
        mov bx, rm_terminate
        jmp rm_call

; exceptions 0..14 to the client's handlers with the DPMI frame on our stack
gate_table:
%assign v 0
%rep 15
        dw exc_ %+ v
%assign v v+1
%endrep

%assign v 0
%rep 15
exc_ %+ v:
%if v != 8 && (v < 10 || v > 14)
        push dword 0
%endif
        push dword v
        jmp exc_common
%assign v v+1
%endrep

exc_common:
        push ds
        push SEL_HDATA
        pop ds
        pop dword [exc_frame + 28]          ; (the caller's ds, kept)
        pop dword [exc_frame]               ; vector
        pop dword [exc_frame + 4]           ; error code
        pop dword [exc_frame + 8]           ; eip
        pop dword [exc_frame + 12]          ; cs
        pop dword [exc_frame + 16]          ; eflags
        mov [exc_frame + 20], esp
        mov [exc_frame + 24], ss
        mov eax, [exc_frame]
        cmp dword [exc_handlers + eax*8 + 4], 0
        je .none
        mov ax, SEL_HDATA
        mov ss, ax
        mov esp, host_stack
        push dword [exc_frame + 24]
        push dword [exc_frame + 20]
        push dword [exc_frame + 16]
        push dword [exc_frame + 12]
        push dword [exc_frame + 8]
        push dword [exc_frame + 4]
        push dword SEL_HCODE
        push dword exc_return
        mov eax, [exc_frame]
        movzx ecx, word [exc_handlers + eax*8 + 4]
        push ecx
        push dword [exc_handlers + eax*8]
        mov ds, [exc_frame + 28]
        retf
.none:
        mov byte [exit_code], 254
        mov bx, rm_terminate
        jmp rm_call

; the client's handler returned: resume where its frame now says
exc_return:
        push SEL_HDATA
        pop ds
        pop dword [resume]                  ; error code
        pop dword [resume + 4]              ; eip
        pop dword [resume + 8]              ; cs
        pop dword [resume + 12]             ; eflags
        pop dword [resume + 16]             ; esp
        pop dword [resume + 20]             ; ss
        mov ss, [resume + 20]
        mov esp, [resume + 16]
        push dword [resume + 12]
        push dword [resume + 8]
        push dword [resume + 4]
        iretd

resident_end:

bits 16
install:
        mov [seg_self], cs
        mov ax, 352Fh
        int 21h
        mov [old2f], bx
        mov [old2f + 2], es
        mov dx, int2f
        mov ax, 252Fh
        int 21h
        mov dx, (resident_end - $$ + 100h + 15) / 16
        mov ax, 3100h
        int 21h
