; VCPIFAKE.COM: a resident stand-in for an EMS manager's VCPI server, for checking the
; extender's VCPI client where no such server exists (DOSBox runs DOS in real mode). It serves
; INT 67h AX=DE00h, DE01h, DE06h, DE0Ah and DE0Ch as the VCPI interface describes them, with
; "V86 mode" being real mode here; everything else goes to the previous INT 67h handler.
; The client has to be assembled with FORCE_VCPI (it then skips its own V86 check).
        org 100h
        jmp install

old67           dd 0
first_lin       dd 0                        ; linear address of the three descriptors (DE01h)
sw              times 24 db 0               ; copy of the DE0Ch structure
                                            ; +0 CR3, +4 GDTR, +8 IDTR, +0Ch LDTR, +0Eh TR,
                                            ; +10h EIP, +14h CS
pseudo          times 6 db 0
frame           times 40 db 0               ; eip, cs, eflags, esp, ss, es, ds, fs, gs
rm_idt          dw 3FFh
                dd 0
seg_self        dw 0
far_target      dd 0
sel_code        dw 0

int67:
        cmp ah, 0DEh
        je .vcpi
        jmp far [cs:old67]
.vcpi:
        cmp al, 00h
        je .present
        cmp al, 01h
        je .interface
        cmp al, 06h
        je .phys
        cmp al, 0Ah
        je .pic
        cmp al, 0Ch
        je .to_pm
        mov ah, 8Fh
        iret
.present:
        xor ah, ah
        mov bx, 0100h
        iret
.pic:
        xor ah, ah
        mov bx, 8
        mov cx, 70h
        iret
.phys:
        movzx edx, cx
        shl edx, 12
        xor ah, ah
        iret
.interface:
        ; first page table: 0 .. 10FFFFh one to one (present, writable, supervisor only)
        push eax
        push cx
        mov eax, 3
        mov cx, 110h
.pte:   mov [es:di], eax
        add di, 4
        add eax, 4096
        loop .pte
        ; descriptors at ds:si: 32-bit code, 16-bit data, 16-bit code; base = this program
        movzx eax, word [cs:seg_self]
        shl eax, 4
        mov word [si], 0FFFFh
        mov [si + 2], ax
        mov word [si + 8], 0FFFFh
        mov [si + 10], ax
        mov word [si + 16], 0FFFFh
        mov [si + 18], ax
        shr eax, 16
        mov [si + 4], al
        mov [si + 7], ah
        mov [si + 12], al
        mov [si + 15], ah
        mov [si + 20], al
        mov [si + 23], ah
        mov byte [si + 5], 9Ah
        mov byte [si + 6], 40h
        mov byte [si + 13], 92h
        mov byte [si + 14], 0
        mov byte [si + 21], 9Ah
        mov byte [si + 22], 0
        mov ax, ds                          ; linear address of ds:si
        movzx eax, ax
        shl eax, 4
        movzx ecx, si
        add eax, ecx
        mov [cs:first_lin], eax
        pop cx
        pop eax
        mov ebx, pm_entry
        xor ah, ah
        iret

.to_pm:
        ; esi = linear address of the structure (first MiB)
        cli
        cld
        push esi
        mov eax, esi
        shr eax, 4
        mov ds, ax
        and si, 0Fh
        mov ax, cs
        mov es, ax
        mov di, sw
        mov cx, 24
        rep movsb
        pop esi
        mov ax, cs
        mov ds, ax
        ; GDTR and IDTR from their linear addresses
        mov eax, [sw + 4]
        call copy_pseudo
        o32 lgdt [pseudo]
        ; the selector of our code descriptor = its linear address - the GDT's base
        mov eax, [first_lin]
        sub eax, [pseudo + 2]
        mov [sel_code], ax
        mov eax, [sw + 8]
        call copy_pseudo
        o32 lidt [pseudo]
        mov eax, [sw]
        mov cr3, eax
        mov eax, cr0
        or eax, 80000001h
        mov cr0, eax
        ; far jump into our 32-bit code descriptor
        movzx eax, word [sel_code]
        push eax
        push dword pm_to_client
        o32 retf

; eax = linear address of a pseudo-descriptor -> pseudo
copy_pseudo:
        push ds
        mov bx, ax
        and bx, 0Fh
        shr eax, 4
        mov ds, ax
        mov eax, [bx]
        mov [cs:pseudo], eax
        mov ax, [bx + 4]
        mov [cs:pseudo + 4], ax
        pop ds
        ret

bits 32
pm_to_client:
        mov ax, [cs:sel_code]
        add ax, 8
        mov ds, ax
        lldt [sw + 0Ch]
        ltr [sw + 0Eh]
        jmp far [sw + 10h]

; Protected mode -> "V86": far-called by the client, frame above the return address.
pm_entry:
        cli
        mov ax, cs
        add ax, 8
        mov ds, ax
        mov [sel_code], cs
        mov ecx, 10
        lea esi, [esp + 8]
        mov edi, frame
.copy:  mov eax, [ss:esi]
        mov [edi], eax
        add esi, 4
        add edi, 4
        loop .copy
        mov ax, cs
        add ax, 16
        push eax
        push dword .p16
        retf
bits 16
.p16:
        mov ax, [cs:sel_code]
        add ax, 8
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov esp, stack_top
        mov eax, cr0
        and eax, 7FFFFFFEh
        mov cr0, eax
        push word [seg_self]
        push word .rm
        retf
.rm:
        mov ax, cs
        mov ds, ax
        o32 lidt [rm_idt]
        mov ax, [frame]
        mov [far_target], ax
        mov ax, [frame + 4]
        mov [far_target + 2], ax
        mov ss, [frame + 16]
        mov esp, [frame + 12]
        mov es, [frame + 20]
        mov fs, [frame + 28]
        mov gs, [frame + 32]
        mov ds, [cs:frame + 24]
        jmp far [cs:far_target]

                times 128 db 0
stack_top:
resident_end:

install:
        mov [seg_self], cs
        mov ax, 3567h
        int 21h
        mov [old67], bx
        mov [old67 + 2], es
        mov dx, int67
        mov ax, 2567h
        int 21h
        mov dx, (resident_end - $$ + 100h + 15) / 16
        mov ax, 3100h
        int 21h
