; DPMIFAKE.COM: a resident stand-in for a DPMI host, for checking the DOS programs as DPMI
; clients where no host exists (DOSBox has none). Built from the DPMI 0.9 standard (and,
; with -DDPMI10, the page functions of 1.0); where a client can tell, it behaves as that text
; asks of a host, and it is as strict as the text allows.
;
; What it models:
; - INT 2Fh AX=1687h: AX=0, BX bit 0 (32-bit clients), CL=3, DX=version (0.90, or 1.00 with
;   DPMI10), SI = paragraphs of host data that the client must supply, ES:DI = the entry.
; - The initial switch (32-bit clients only): CF clear; CS = 16-bit code selector for the real-mode
;   CS (64 KiB limit); DS and SS = selectors for the real-mode DS and SS (64 KiB limit, big bit
;   set; one selector when DS = SS); ES = a selector for the PSP (limit 0FFh); FS = GS = 0; the
;   high word of ESP zero; all other registers kept. The environment segment at PSP:2Ch is
;   replaced by a selector for the environment (limit: its memory block), put back at the end.
; - Selectors are LDT selectors with RPL 3; the client runs in ring 3 with IOPL 0 (-DIOPL3
;   gives IOPL 3): port I/O and HLT are protection faults, CLI and STI trap and are carried out
;   on the client's interrupt flag, POPF and IRET cannot change it.
; - Paging: the first MiB and the HMA are mapped one to one for the client; of extended memory
;   only what 0501h (or 0504h) handed out is mapped; everything else is not present, so a stray
;   near pointer is a page fault.
; - INT 31h, 0.9: 0000h-0003h, 0006h-000Ch (with the checks of the text: DPL = CPL, the
;   "must be 1" bit, readable non-conforming code, page-granular limits above 1 MiB; PSP,
;   environment and 0002h descriptors cannot be changed or freed), 0200h-0203h, 0300h-0302h
;   (CX words copied from the protected-mode stack, BH must be 0, ss:sp 0 = a host stack),
;   0303h fails as "callback unavailable", 0400h, 0500h-0502h, 0503h fails as "linear memory
;   unavailable", 0600h-0603h, 0604h, 0702h, 0703h (nothing to do without virtual memory),
;   0900h-0902h. Functions the 0.9 text does not have (0401h, 0504h-050Bh, 0210h-0213h,
;   0E00h, ...) fail with CF set and AX = 8001h; with DPMI10, 0401h, 0504h, 0506h and 0507h
;   (committed and uncommitted pages, read-only pages) are there too.
; - Interrupts from protected mode: INT 31h is the API; INT 21h AH=4Ch ends the client (its
;   memory freed, PSP:2Ch put back); INT 2Fh AX=1686h answers AX=0; every other software
;   interrupt and every hardware interrupt is reflected to its real-mode handler with the
;   general registers and flags, segment registers not passed (real mode sees DS = ES = 0).
;   Vectors 0-2 and 5-1Fh cannot be raised by INT n from ring 3 (a protection fault). The PIC
;   stays at 08h and 70h: on vectors 08h-0Fh the master's in-service register tells IRQs from
;   exceptions.
; - Exceptions 0-1Fh in the client: to the handler set with 0203h, on a locked stack of the
;   host's (unless already on it), interrupts off, with the 32-bit frame of the text (return
;   EIP and CS, error code, EIP, CS, EFLAGS, ESP, SS); a RETF resumes at what the frame then
;   holds (CS and SS are checked, IOPL and VM cannot be changed). Without a handler, exceptions
;   0-5 and 7 are reflected to real mode and the others end the client with a message and
;   exit code 254. An exception in the host itself ends the client with exit code 253.
; - Over a VCPI server (INT 67h AX=DE00h answers): the mode switches go through it (DE0Ch and
;   the protected-mode entry from DE01h), the first page table is the server's (its entries
;   opened to ring 3), and physical addresses come from DE06h.
;
; What it does not model: 16-bit clients; several clients at once or a client that starts
; another; virtual memory; 0100h-0102h, 0204h, 0205h, 0305h, 0306h, 0800h, 0A00h, 0B00h-0B03h
; (they fail with CF set); real-mode callbacks and the reflection of real-mode INT 1Ch, 23h and
; 24h to protected mode (no protected-mode interrupt handlers can be installed); protection of
; the host's own tables in the first MiB against the client; a client ending through a real-mode
; INT 21h AH=4Ch.
        org 100h
        jmp install

%ifdef DPMI10
DPMI_VERSION    equ 0100h
%else
DPMI_VERSION    equ 005Ah
%endif
%ifdef IOPL3
CLIENT_IOPL     equ 3000h
%else
CLIENT_IOPL     equ 0
%endif

SEL_HCODE       equ 08h                     ; host code, ring 0, 32-bit, base = this segment
SEL_HDATA       equ 10h                     ; host data, ring 0, 4 GiB
SEL_HCODE16     equ 18h
SEL_HDATA16     equ 20h
SEL_FLAT        equ 28h                     ; linear addresses
SEL_TSS         equ 30h
SEL_LDT         equ 38h
SEL_UCODE       equ 43h                     ; ring 3 host code: the return from exception handlers
SEL_GATE        equ 4Bh                     ; call gate from there back to ring 0
SEL_VCPI        equ 50h                     ; the VCPI server's three descriptors

LDT_COUNT       equ 64
LDT_LSTACK      equ 1                       ; the locked stack
LDT_FIRST       equ 2                       ; first one for the client
K_FREE          equ 0
K_CLIENT        equ 1                       ; the client may change and free it
K_HOST          equ 2                       ; PSP, environment, 0002h, locked stack
SEL_LSTACK      equ LDT_LSTACK * 8 + 7
MAX_BLOCKS      equ 16
LSTACK_SIZE     equ 4096

; The frame of a ring-0 entry from ring 3: the pushes of SAVE_CLIENT, then what the processor pushed.
R_EDI           equ 0
R_ESI           equ 4
R_EBP           equ 8
R_EBX           equ 16
R_EDX           equ 20
R_ECX           equ 24
R_EAX           equ 28
R_GS            equ 32
R_FS            equ 36
R_ES            equ 40
R_DS            equ 44
R_EIP           equ 48                      ; with an error code (exceptions) all 4 further up
R_CS            equ 52
R_EFL           equ 56
R_ESP           equ 60
R_SS            equ 64
X_ERR           equ 48
X_EIP           equ 52
X_CS            equ 56
X_EFL           equ 60
X_ESP           equ 64
X_SS            equ 68

; -DDEBUG: progress letters on standard output while in real mode
%macro DBG 1
%ifdef DEBUG
        push ax
        mov al, %1
        call dbg_mark
        pop ax
%endif
%endmacro

%macro SAVE_CLIENT 0
        push ds
        push es
        push fs
        push gs
        pushad
        mov ax, SEL_HDATA
        mov ds, ax
        mov es, ax
        mov ebp, esp
        cld
%endmacro
%macro LEAVE_IRET 0
        popad
        pop gs
        pop fs
        pop es
        pop ds
        iretd
%endmacro

; ---------------------------------------------------------------------------------------------
; Resident data

old2f           dd 0
seg_self        dw 0
host_lin        dd 0
data_paras      dw 0
xms             dd 0
xms_handle      dw 0
xms_lin         dd 0                        ; the locked block (physical = linear)
xms_size        dd 0
xms_used        dd 0                        ; handed out from the block's start, in order
blocks          times MAX_BLOCKS * 12 db 0  ; base, size, 1 = in use, 2 = from 0504h
active          db 0
vcpi            db 0
exit_code       db 0
in_host         db 0
ret_ip          dw 0
ret_cs          dw 0
c_sp            dw 0
c_ss            dw 0
c_ds            dw 0
c_flags         dw 0
c_regs          times 8 dd 0                ; pushad image at the switch
psp             dw 0
env_seg         dw 0
env_sel         dw 0
pd_lin          dd 0
pt_count        dd 0                        ; page tables after the directory
cr3_val         dd 0
pm_esp          dd 0
rm_proc         dw 0
rm_vec          db 0
rm_words        dw 0                        ; words for the real-mode stack (0300h-0302h)
rm_stackw       times 64 dw 0
rmr             times 50 db 0
rm_target       dd 0
rm_saved_sp     dw 0
fault_vec       dd 0
fault_eip       dd 0
fault_cs        dd 0
vcpi_entry      dd 0, SEL_VCPI
vcpi_sw         dd 0                        ; CR3
                dd 0                        ; linear address of gdtr
                dd 0                        ; of idtr
                dw SEL_LDT, SEL_TSS
                dd vcpi_pm, SEL_HCODE
vcpi_sw_lin     dd 0
exc_handlers    times 32 * 8 db 0           ; offset, selector
ldt_kind        times LDT_COUNT db 0
seg_cache       times LDT_COUNT dw 0        ; the segment of a 0002h descriptor
gdtr            dw gdt_end - gdt - 1
                dd 0
idtr            dw 256 * 8 - 1
                dd 0
rm_idtr         dw 3FFh
                dd 0

align 8
gdt:
        dq 0
        dw 0FFFFh, 0                        ; 08h host code
        db 0, 9Ah, 0CFh, 0
        dw 0FFFFh, 0                        ; 10h host data
        db 0, 92h, 0CFh, 0
        dw 0FFFFh, 0                        ; 18h host code, 16-bit
        db 0, 9Ah, 0, 0
        dw 0FFFFh, 0                        ; 20h host data, 16-bit
        db 0, 92h, 0, 0
        dw 0FFFFh, 0                        ; 28h flat
        db 0, 92h, 0CFh, 0
        dw 103, 0                           ; 30h TSS
        db 0, 89h, 0, 0
        dw LDT_COUNT * 8 - 1, 0             ; 38h LDT
        db 0, 82h, 0, 0
        dw 0FFFFh, 0                        ; 40h ring 3 host code
        db 0, 0FAh, 040h, 0
        dw exc_return0, SEL_HCODE           ; 48h call gate, DPL 3
        db 0, 0ECh
        dw 0
        dq 0, 0, 0                          ; 50h-60h VCPI
gdt_end:

align 8
ldt:    times LDT_COUNT dq 0
idt:    times 256 dq 0
tss:    times 104 db 0

        times 4096 db 0
host_stack:
        times 1024 db 0
rm_stack:
        times LSTACK_SIZE db 0
lstack_top:

; ---------------------------------------------------------------------------------------------
; Real mode

bits 16
%ifdef DEBUG
; creates the file DBGnnn.x (nnn counts, x = al): the trail survives a hang
dbg_mark:
        pusha
        push ds
        push cs
        pop ds
        mov [dbg_name + 7], al
        inc byte [dbg_name + 5]
        cmp byte [dbg_name + 5], '9'
        jbe .n
        mov byte [dbg_name + 5], '0'
        inc byte [dbg_name + 4]
.n:     mov ah, 3Ch
        xor cx, cx
        mov dx, dbg_name
        int 21h
        jc .x
        mov bx, ax
        cmp byte [dbg_name + 7], 'Q'
        jne .close
        mov ah, 40h                         ; the interrupted CS:EIP
        mov cx, 8
        mov dx, dbg_where
        int 21h
.close: mov ah, 3Eh
        int 21h
.x:     pop ds
        popa
        ret
dbg_name        db 'DBG000.X', 0
dbg_where       dd 0, 0
dbg_ticks       db 0
%endif
int2f:
        cmp ax, 1687h
        je .dpmi
        jmp far [cs:old2f]
.dpmi:
        DBG 'D'
        xor ax, ax
        mov bx, 1
        mov cl, 3
        mov dx, DPMI_VERSION
        mov si, [cs:data_paras]
        push cs
        pop es
        mov di, entry
        iret

; The initial switch, far-called with AX = flags, ES = the host data the client supplies.
entry:
        pushf
        cli
        test al, 1
        jnz .bits32
        popf
        mov ax, 8021h
        stc
        retf
.bits32:
        DBG 'E'
        pop word [cs:c_flags]
        pop word [cs:ret_ip]
        pop word [cs:ret_cs]
        mov [cs:c_sp], sp
        mov [cs:c_ss], ss
        mov [cs:c_ds], ds
        mov ax, cs
        mov ss, ax
        mov sp, rm_stack
        mov ds, ax
        pushad
        mov si, sp
        mov di, c_regs
        mov cx, 16
.save:  mov ax, [si]
        mov [di], ax
        add si, 2
        add di, 2
        loop .save
        popad
        mov ax, 1                           ; (AX was the flags word)
        mov [c_regs + 28], ax
        push es
        mov ah, 62h
        int 21h
        mov [psp], bx
        mov es, bx
        mov ax, [es:2Ch]
        mov [env_seg], ax
        pop es
        cmp byte [active], 0
        je .fresh
        call rm_free_xms                    ; a client that ended behind our back
.fresh:
        call rm_reset
        call rm_memory
        jc .fail
        DBG 'M'
        call rm_tables
        jc .fail
        DBG 'T'
        mov byte [active], 1
        cmp byte [vcpi], 0
        jne .vcpi
        o32 lgdt [gdtr]
        o32 lidt [idtr]
        mov eax, [cr3_val]
        mov cr3, eax
        mov eax, cr0
        or eax, 80000001h
        mov cr0, eax
        jmp dword SEL_HCODE:pm_first
.vcpi:
        mov esi, [vcpi_sw_lin]
        mov ax, 0DE0Ch
        int 67h
.fail:
        call rm_free_xms
        mov ss, [c_ss]
        mov sp, [c_sp]
        mov ds, [c_ds]
        push word [cs:ret_cs]
        push word [cs:ret_ip]
        push word [cs:c_flags]
        popf
        mov ax, 8013h
        stc
        retf

; State for a new client.
rm_reset:
        push es
        push cs
        pop es
        xor ax, ax
        mov di, ldt
        mov cx, LDT_COUNT * 4
        rep stosw
        mov di, ldt_kind
        mov cx, LDT_COUNT
        rep stosb
        mov di, seg_cache
        mov cx, LDT_COUNT
        rep stosw
        mov di, blocks
        mov cx, MAX_BLOCKS * 6
        rep stosw
        mov di, exc_handlers                ; every handler: the host's own default
        mov cx, 32
.exc:   mov dword [di], exc_default3
        mov dword [di + 4], SEL_UCODE
        add di, 8
        loop .exc
        mov byte [exit_code], 0
        mov byte [in_host], 0
        mov dword [xms_used], 0
        pop es
        ret

; XMS for the client: the largest block, locked, A20 on. CF when there is none.
rm_memory:
        push es
        mov ax, 4310h
        int 2Fh
        mov [xms], bx
        mov [xms + 2], es
        pop es
        mov ah, 88h
        xor bl, bl
        call far [xms]
        test bl, bl
        jnz .none
        cmp eax, 256
        jb .none
        sub eax, 64                         ; some for others
        mov [xms_size], eax
        mov edx, eax
        mov ah, 89h
        call far [xms]
        cmp ax, 1
        jne .none
        mov [xms_handle], dx
        mov ah, 0Ch
        call far [xms]
        cmp ax, 1
        jne .unlocked
        shl edx, 16
        mov dx, bx
        add edx, 0FFFh                      ; page aligned
        and edx, 0FFFFF000h
        mov [xms_lin], edx
        shl dword [xms_size], 10
        sub dword [xms_size], 4096
        and dword [xms_size], 0FFFFF000h
        mov ah, 05h
        call far [xms]
        clc
        ret
.unlocked:
        mov ah, 0Ah
        mov dx, [xms_handle]
        call far [xms]
.none:
        mov word [xms_handle], 0
        stc
        ret

rm_free_xms:
        cmp word [xms_handle], 0
        je .done
        mov ah, 0Dh
        mov dx, [xms_handle]
        call far [xms]
        mov ah, 0Ah
        mov dx, [xms_handle]
        call far [xms]
        mov ah, 06h
        call far [xms]
        mov word [xms_handle], 0
.done:  ret

; Page tables in the client's host data area, descriptors, IDT, TSS, and the PSP's environment
; selector. CF on failure.
rm_tables:
        movzx eax, word [seg_self]
        shl eax, 4
        mov [host_lin], eax
        ; directory and tables: zeroed, 4 KiB aligned in the data area
        mov bx, es
        movzx eax, bx
        shl eax, 4
        add eax, 0FFFh
        and eax, 0FFFFF000h
        mov [pd_lin], eax
        mov ecx, [xms_lin]
        add ecx, [xms_size]
        add ecx, 3FFFFFh
        shr ecx, 22                         ; tables for everything up to the block's end
        mov [pt_count], ecx
        inc ecx
        shl ecx, 10                         ; dwords
        push es
        mov eax, [pd_lin]
        shr eax, 4
        mov es, ax
        xor di, di
        xor eax, eax
.zero:  mov [es:di], eax                    ; (at most 64 KiB: 15 tables)
        add di, 4
        jnz .zcont
        mov dx, es
        add dx, 1000h
        mov es, dx
.zcont: loop .zero
        pop es
        cmp byte [vcpi], 0
        jne .vcpi_pt0
        ; first MiB and HMA, one to one, ring 3
        mov eax, [pd_lin]
        add eax, 4096
        shr eax, 4
        push es
        mov es, ax
        xor di, di
        mov eax, 7
        mov cx, 110h
.pte:   mov [es:di], eax
        add di, 4
        add eax, 4096
        loop .pte
        pop es
        mov eax, [pd_lin]
        mov [cr3_val], eax
        mov ecx, [pt_count]
        xor di, di
        mov ebx, [pd_lin]
        add ebx, 4096 + 7
.pde:   call rm_store_pde
        add ebx, 4096
        add di, 4
        loop .pde
        jmp .descriptors
.vcpi_pt0:
        ; the server fills the first table and its descriptors
        push es
        mov eax, [pd_lin]
        add eax, 4096
        shr eax, 4
        mov es, ax
        xor di, di
        mov si, gdt + SEL_VCPI
        mov ax, 0DE01h
        int 67h
        test ah, ah
        jnz .vfail
        mov [vcpi_entry], ebx
        xor bx, bx                          ; its entries open to ring 3
.user:  cmp bx, di
        jae .user_done
        or byte [es:bx], 4
        add bx, 4
        jmp .user
.user_done:
        pop es
        ; physical addresses of the directory and the tables
        mov ecx, [pd_lin]
        shr ecx, 12
        mov ax, 0DE06h
        int 67h
        test ah, ah
        jnz .fail
        and edx, 0FFFFF000h
        mov [cr3_val], edx
        mov [vcpi_sw], edx
        mov ecx, [pt_count]
        xor di, di
        mov ebx, [pd_lin]
        shr ebx, 12
        inc ebx
.vpde:  push ecx
        push ebx
        mov cx, bx
        mov ax, 0DE06h
        int 67h
        pop ebx
        pop ecx
        test ah, ah
        jnz .fail
        and edx, 0FFFFF000h
        push ebx
        mov ebx, edx
        or ebx, 7
        call rm_store_pde
        pop ebx
        inc ebx
        add di, 4
        loop .vpde
        mov eax, [host_lin]
        add eax, gdtr
        mov [vcpi_sw + 4], eax
        mov eax, [host_lin]
        add eax, idtr
        mov [vcpi_sw + 8], eax
        mov eax, [host_lin]
        add eax, vcpi_sw
        mov [vcpi_sw_lin], eax
        jmp .descriptors
.vfail: pop es
.fail:  stc
        ret

.descriptors:
        mov eax, [host_lin]
        mov di, gdt + SEL_HCODE
        call rm_set_base
        mov di, gdt + SEL_HDATA
        call rm_set_base
        mov di, gdt + SEL_HCODE16
        call rm_set_base
        mov di, gdt + SEL_HDATA16
        call rm_set_base
        mov di, gdt + (SEL_UCODE & ~7)
        call rm_set_base
        add eax, gdt
        mov [gdtr + 2], eax
        mov eax, [host_lin]
        add eax, idt
        mov [idtr + 2], eax
        mov eax, [host_lin]
        add eax, ldt
        mov di, gdt + SEL_LDT
        call rm_set_base
        mov eax, [host_lin]
        add eax, tss
        mov di, gdt + SEL_TSS
        call rm_set_base
        and byte [gdt + SEL_TSS + 5], ~2    ; not busy
        mov dword [tss + 4], host_stack     ; esp0
        mov word [tss + 8], SEL_HDATA       ; ss0
        mov word [tss + 102], 104           ; no I/O bitmap: IOPL decides
        ; the client's descriptors (32-bit client: data and stack big)
        mov eax, [host_lin]                 ; locked stack
        mov di, ldt + LDT_LSTACK * 8
        mov edx, 0FFFFh
        mov cx, 40F2h
        call rm_desc
        mov byte [ldt_kind + LDT_LSTACK], K_HOST
        mov bx, LDT_FIRST
        movzx eax, word [ret_cs]            ; CS, 16-bit code
        shl eax, 4
        mov cx, 00FAh
        call rm_client_desc
        mov [sel_cs0], ax
        movzx eax, word [c_ds]
        shl eax, 4
        mov cx, 40F2h
        call rm_client_desc
        mov [sel_ds0], ax
        mov [sel_ss0], ax
        mov ax, [c_ds]
        cmp ax, [c_ss]
        je .ss_done
        movzx eax, word [c_ss]
        shl eax, 4
        mov cx, 40F2h
        call rm_client_desc
        mov [sel_ss0], ax
.ss_done:
        movzx eax, word [psp]               ; PSP, 100h bytes
        shl eax, 4
        mov edx, 0FFh
        mov cx, 00F2h
        call rm_host_desc
        mov [sel_psp], ax
        mov word [env_sel], 0
        mov ax, [env_seg]
        test ax, ax
        jz .env_done
        push es
        dec ax                              ; its memory block: the limit
        mov es, ax
        movzx edx, word [es:3]
        pop es
        shl edx, 4
        dec edx
        movzx eax, word [env_seg]
        shl eax, 4
        mov cx, 00F2h
        call rm_host_desc
        mov [env_sel], ax
        push es
        mov es, [psp]
        mov [es:2Ch], ax
        pop es
.env_done:
        ; IDT: every vector to its handler; INT n from ring 3 only for 3, 4 and 20h-FFh
        push es
        push cs
        pop es
        mov di, idt
        xor bx, bx
.gate:  mov ax, [vector_table + bx]
        cmp bx, 2 * 20h
        jb .low
        mov ax, soft_stubs
        mov dx, bx
        shr dx, 1
        sub dx, 20h
        imul dx, dx, 5
        add ax, dx
.low:   mov [di], ax
        mov word [di + 2], SEL_HCODE
        mov word [di + 4], 8E00h
        mov word [di + 6], 0
        cmp bx, 2 * 3
        je .open
        cmp bx, 2 * 4
        je .open
        cmp bx, 2 * 20h
        jb .next
.open:  mov byte [di + 5], 0EEh
.next:  add di, 8
        add bx, 2
        cmp bx, 2 * 256
        jb .gate
        ; IRQ 8-15 at 70h-77h
        mov di, idt + 70h * 8
        mov si, irq_hi_table
        mov cx, 8
.hi:    lodsw
        mov [di], ax
        add di, 8
        loop .hi
        pop es
        clc
        ret

sel_cs0         dw 0
sel_ds0         dw 0
sel_ss0         dw 0
sel_psp         dw 0

; ebx = page directory entry, di = its offset in the directory
rm_store_pde:
        push es
        mov eax, [pd_lin]
        shr eax, 4
        mov es, ax
        mov [es:di], ebx
        pop es
        ret

; di = GDT descriptor, eax = base
rm_set_base:
        mov [di + 2], ax
        push eax
        shr eax, 16
        mov [di + 4], al
        mov [di + 7], ah
        pop eax
        ret

; di = descriptor, eax = base, edx = byte limit (below 1 MiB), cl = access, ch = flags
rm_desc:
        mov [di], dx
        shr edx, 16
        and dl, 0Fh
        or dl, ch
        mov [di + 6], dl
        mov [di + 5], cl
        call rm_set_base
        ret

; bx = next LDT index (advanced), eax = base, cx = access/flags, 64 KiB: ax = selector
rm_client_desc:
        mov byte [ldt_kind + bx], K_CLIENT
        jmp rm_desc_at
rm_host_desc:                               ; the same with edx = limit, not changeable
        mov byte [ldt_kind + bx], K_HOST
        jmp rm_desc_at2
rm_desc_at:
        mov edx, 0FFFFh
rm_desc_at2:
        mov di, bx
        shl di, 3
        add di, ldt
        call rm_desc
        mov ax, bx
        shl ax, 3
        or ax, 7
        inc bx
        ret

; Real mode, DS = CS: the registers in rmr to interrupt rm_vec, on the given or our stack.
rm_do_int:
        xor ax, ax
        mov es, ax
        movzx bx, byte [rm_vec]
        shl bx, 2
        mov eax, [es:bx]
        mov [rm_target], eax
        jmp rm_do_far
rm_do_call:                                 ; far call to rmr's CS:IP (0301h)
        mov ax, [rmr + 2Ah]
        mov [rm_target], ax
        mov ax, [rmr + 2Ch]
        mov [rm_target + 2], ax
        mov byte [rm_iret], 0
        jmp rm_do_go
rm_do_far:
        mov byte [rm_iret], 1
rm_do_go:
        mov [rm_saved_sp], sp
        mov ax, [rmr + 2Eh]
        or ax, [rmr + 30h]
        jz .stack
        mov ss, [rmr + 30h]
        mov sp, [rmr + 2Eh]
.stack:
        mov cx, [rm_words]                  ; parameters from the protected-mode stack
        jcxz .copied
        mov si, cx
        shl si, 1
.copy:  sub si, 2
        push word [rm_stackw + si]
        loop .copy
.copied:
        cmp byte [rm_iret], 0
        je .regs
        mov ax, [rmr + 20h]                 ; the caller's flags for the handler's IRET
        and ax, 0CD5h
        or ax, 0200h
        push ax
.regs:
        mov eax, [rmr + 1Ch]
        mov ebx, [rmr + 10h]
        mov ecx, [rmr + 18h]
        mov edx, [rmr + 14h]
        mov esi, [rmr + 4]
        mov edi, [rmr + 0]
        mov ebp, [rmr + 8]
        mov es, [rmr + 22h]
        mov fs, [rmr + 26h]
        mov gs, [rmr + 28h]
        mov ds, [cs:rmr + 24h]
        call far [cs:rm_target]
        pushf
        mov [cs:rmr + 1Ch], eax
        mov [cs:rmr + 10h], ebx
        mov [cs:rmr + 18h], ecx
        mov [cs:rmr + 14h], edx
        mov [cs:rmr + 4], esi
        mov [cs:rmr + 0], edi
        mov [cs:rmr + 8], ebp
        mov [cs:rmr + 22h], es
        mov [cs:rmr + 24h], ds
        mov [cs:rmr + 26h], fs
        mov [cs:rmr + 28h], gs
        pop word [cs:rmr + 20h]
        cli
        mov ax, cs
        mov ds, ax
        mov ss, ax
        mov sp, [rm_saved_sp]
        ret
rm_iret         db 0

; Real mode: hardware interrupt rm_vec to its real-mode handler.
rm_do_irq:
%ifdef DEBUG
        cmp byte [rm_vec], 8
        jne .nod
        inc byte [dbg_ticks]
        cmp byte [dbg_ticks], 18
        jb .nod
        mov byte [dbg_ticks], 0
        DBG 'Q'
.nod:
%endif
        xor ax, ax
        mov es, ax
        movzx bx, byte [rm_vec]
        shl bx, 2
        pushf
        call far [es:bx]
        cli
        ret

; The client's end: PSP:2Ch back, memory freed, INT 21h AH=4Ch with the code.
rm_terminate:
        sti
        cmp word [env_sel], 0
        je .env
        push es
        mov es, [psp]
        mov ax, [env_seg]
        mov [es:2Ch], ax
        pop es
.env:
        call rm_free_xms
        mov byte [active], 0
        mov al, [exit_code]
        mov ah, 4Ch
        int 21h

rm_terminate_msg:                           ; the same after the message in fault_*
        mov eax, [fault_vec]
        mov di, msg_vec
        mov cx, 2
        call rm_hex
        mov eax, [fault_cs]
        mov di, msg_cs
        mov cx, 4
        call rm_hex
        mov eax, [fault_eip]
        mov di, msg_eip
        mov cx, 8
        call rm_hex
        mov ah, 40h
        mov bx, 2
        mov cx, msg_len
        mov dx, msg
        int 21h
        jmp rm_terminate

; eax, cx digits to ds:di
rm_hex:
        add di, cx
.d:     dec di
        mov bx, ax
        and bx, 0Fh
        mov bl, [hexdigits + bx]
        mov [di], bl
        shr eax, 4
        loop .d
        ret

hexdigits       db '0123456789ABCDEF'
msg             db 'DPMIFAKE: Ausnahme '
msg_vec         db 'XX bei '
msg_cs          db 'XXXX:'
msg_eip         db 'XXXXXXXX, Client beendet', 13, 10
msg_len         equ $ - msg

; ---------------------------------------------------------------------------------------------
; Protected mode, ring 0

bits 32
; First arrival (raw: after our own switch; VCPI: from the server).
pm_first:
vcpi_pm_first:
        mov ax, SEL_HDATA
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, host_stack
        mov ax, SEL_LDT
        lldt ax
        cmp byte [vcpi], 0
        jne .tr
        mov ax, SEL_TSS
        ltr ax
.tr:
        ; to the client in ring 3
        movzx eax, word [sel_ss0]
        push eax
        movzx eax, word [c_sp]
        push eax
        movzx eax, word [c_flags]
        and eax, 0ED4h                      ; status flags, TF, IF, DF; CF clear
        or eax, CLIENT_IOPL | 2
        push eax
        movzx eax, word [sel_cs0]
        push eax
        movzx eax, word [ret_ip]
        push eax
        mov ax, [sel_psp]
        mov es, ax
        xor ax, ax
        mov fs, ax
        mov gs, ax
        mov eax, [c_regs + 28]
        mov ebx, [c_regs + 16]
        mov ecx, [c_regs + 24]
        mov edx, [c_regs + 20]
        mov esi, [c_regs + 4]
        mov edi, [c_regs + 0]
        mov ebp, [c_regs + 8]
        mov ds, [sel_ds0]
        iretd

; The VCPI server's way back into protected mode arrives here (see vcpi_sw).
vcpi_pm:
        mov ax, SEL_HDATA
        mov ds, ax
        cmp byte [active], 0                ; (the first switch also comes here)
        jne .back
        jmp vcpi_pm_first
.back:
        cmp byte [in_host], 0
        je vcpi_pm_first
        mov es, ax
        mov ss, ax
        mov esp, [pm_esp]
        jmp rm_call.done

; Runs the real-mode routine rm_proc and comes back. Ring 0, DS = host data, interrupts off.
; General registers and the stack pointer are kept; segment registers come back as host data.
rm_call:
        pushad
        mov [pm_esp], esp
        mov byte [in_host], 1
        cmp byte [vcpi], 0
        jne .vcpi
        jmp SEL_HCODE16:.p16
bits 16
.p16:
        mov ax, SEL_HDATA16
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov sp, rm_stack
        mov eax, cr0
        and eax, 7FFFFFFEh
        mov cr0, eax
        jmp far [cs:.rm_ptr]
.rm_ptr dw .rm, 0
.rm:
        mov ax, cs
        mov ds, ax
        mov es, ax
        mov ss, ax
        o32 lidt [rm_idtr]
%ifdef DEBUG
        cmp word [rm_proc], rm_do_irq
        je .nodbg
        DBG 'R'
        push ax
        mov al, [rm_vec]
        shr al, 4
        add al, 'A'
        DBG al
        mov al, [rm_vec]
        and al, 15
        add al, 'A'
        DBG al
        pop ax
.nodbg:
%endif
        call [rm_proc]
        cli
        o32 lgdt [cs:gdtr]
        o32 lidt [cs:idtr]
        mov eax, [cs:cr3_val]
        mov cr3, eax
        mov eax, cr0
        or eax, 80000001h
        mov cr0, eax
        jmp dword SEL_HCODE:.pm
bits 32
.pm:
        mov ax, SEL_HDATA
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, [pm_esp]
        mov ax, SEL_LDT
        lldt ax
        and byte [gdt + SEL_TSS + 5], ~2
        mov ax, SEL_TSS
        ltr ax
        jmp .done
.vcpi:
        movzx eax, word [seg_self]
        push eax                            ; gs
        push eax                            ; fs
        push eax                            ; ds
        push eax                            ; es
        push eax                            ; ss
        push dword rm_stack                 ; esp
        push dword 0                        ; eflags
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
        and byte [gdt + SEL_TSS + 5], ~2    ; the server loads TR again
        mov esi, [vcpi_sw_lin]
        mov ax, 0DE0Ch
        int 67h
bits 32
.done:
        mov byte [in_host], 0
        popad
        ret

; Ends the client: never returns.
terminate:
        mov ax, SEL_HDATA
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, host_stack
        mov word [rm_proc], rm_terminate
        call rm_call
terminate_msg:
        mov ax, SEL_HDATA
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, host_stack
        mov word [rm_proc], rm_terminate_msg
        call rm_call

; ---------------------------------------------------------------------------------------------
; Descriptors and the client's memory (32-bit helpers; DS = host data)

; ax = selector -> ebx = its descriptor in the LDT (index in ecx), CF when it is not an
; allocated LDT selector of ring 3
ldt_entry:
        movzx ecx, ax
        test cl, 4
        jz .bad
        mov bl, cl
        and bl, 3
        cmp bl, 3
        jne .bad
        shr ecx, 3
        cmp ecx, LDT_COUNT
        jae .bad
        cmp byte [ldt_kind + ecx], K_FREE
        je .bad
        lea ebx, [ldt + ecx * 8]
        clc
        ret
.bad:   stc
        ret

; ebx = descriptor -> eax = base
desc_base:
        mov eax, [ebx + 2]
        and eax, 0FFFFFFh
        push ecx
        movzx ecx, byte [ebx + 7]
        shl ecx, 24
        or eax, ecx
        pop ecx
        ret

; ax = selector (LDT, or the GDT ones of ring 3), edi = offset, ecx = bytes -> eax = linear
; address of a readable and writable range of that segment; CF when it is not one.
client_range:
        push ebx
        push edx
        push ecx
        mov dx, ax
        lar ebx, eax
        jnz .bad
        test bh, 10h                        ; code or data, not a system descriptor
        jz .bad
        test bh, 8                          ; code: readable only; data: writable
        jnz .bad
        test bh, 2
        jz .bad
        test bh, 4                          ; expand-down not taken
        jnz .bad
        movzx eax, dx
        lsl ebx, eax
        jnz .bad
        mov eax, edi
        add eax, [esp]
        jc .bad
        dec eax
        cmp [esp], dword 0
        je .ok
        cmp eax, ebx
        ja .bad
.ok:    mov ax, dx
        call ldt_entry
        jc .bad
        call desc_base
        add eax, edi
        pop ecx
        pop edx
        pop ebx
        clc
        ret
.bad:   pop ecx
        pop edx
        pop ebx
        stc
        ret

; eax = linear, ecx = bytes: every page of [eax, eax + ecx) gets the page table entry
; page | edx, one to one (edx = 0: not present).
set_ptes:
        push eax
        push ebx
        push ecx
        push edi
        push es
        mov bx, SEL_FLAT
        mov es, bx
        add ecx, eax
        and eax, 0FFFFF000h
.page:  cmp eax, ecx
        jae .done
        mov edi, eax
        shr edi, 12
        shl edi, 2
        add edi, [pd_lin]
        add edi, 4096                       ; the tables follow the directory one to one
        mov ebx, eax
        or ebx, edx
        mov [es:edi], ebx
        add eax, 4096
        jmp .page
.done:  mov eax, cr3                        ; (a 386 has no INVLPG)
        mov cr3, eax
        pop es
        pop edi
        pop ecx
        pop ebx
        pop eax
        ret

; ---------------------------------------------------------------------------------------------
; Entries from ring 3

; INT 31h
pm_int31:
        SAVE_CLIENT
        mov eax, [ebp + R_EAX]
        and byte [ebp + R_EFL], ~1
        mov esi, api_table
.find:  cmp word [esi], 0FFFFh
        je .unsupported
        cmp ax, [esi]
        je .found
        add esi, 6
        jmp .find
.found: call [esi + 2]
        jnc .ret
.fail:  or byte [ebp + R_EFL], 1
        mov [ebp + R_EAX], ax
.ret:   LEAVE_IRET
.unsupported:
        mov ax, 8001h
        jmp .fail

api_table:
        dw 0000h
        dd api_alloc
        dw 0001h
        dd api_free
        dw 0002h
        dd api_seg2desc
        dw 0003h
        dd api_incr
        dw 0006h
        dd api_get_base
        dw 0007h
        dd api_set_base
        dw 0008h
        dd api_set_limit
        dw 0009h
        dd api_set_rights
        dw 000Ah
        dd api_alias
        dw 000Bh
        dd api_get_desc
        dw 000Ch
        dd api_set_desc
        dw 0200h
        dd api_get_rm
        dw 0201h
        dd api_set_rm
        dw 0202h
        dd api_get_exc
        dw 0203h
        dd api_set_exc
        dw 0300h
        dd api_rm_int
        dw 0301h
        dd api_rm_call
        dw 0302h
        dd api_rm_call_iret
        dw 0303h
        dd api_no_callback
        dw 0400h
        dd api_version
        dw 0500h
        dd api_meminfo
        dw 0501h
        dd api_memalloc
        dw 0502h
        dd api_memfree
        dw 0503h
        dd api_no_linear
        dw 0600h
        dd api_ok
        dw 0601h
        dd api_ok
        dw 0602h
        dd api_ok
        dw 0603h
        dd api_ok
        dw 0604h
        dd api_page_size
        dw 0702h
        dd api_ok
        dw 0703h
        dd api_ok
        dw 0900h
        dd api_vif_off
        dw 0901h
        dd api_vif_on
        dw 0902h
        dd api_vif_get
%ifdef DPMI10
        dw 0401h
        dd api_caps
        dw 0504h
        dd api_linalloc
        dw 0506h
        dd api_get_pages
        dw 0507h
        dd api_set_pages
%endif
        dw 0FFFFh

; The functions: ebp = the frame; CF with ax = error code on failure.
api_ok:
        clc
        ret
api_no_callback:
        mov ax, 8015h
        stc
        ret
api_no_linear:
        mov ax, 8012h
        stc
        ret
api_bad_value:
        mov ax, 8021h
        stc
        ret
api_bad_sel:
        mov ax, 8022h
        stc
        ret

api_alloc:                                  ; cx descriptors in a row
        movzx ecx, word [ebp + R_ECX]
        test ecx, ecx
        jz api_bad_value
        mov ebx, LDT_FIRST
.try:   lea eax, [ebx + ecx]
        cmp eax, LDT_COUNT
        ja .none
        xor edx, edx
.chk:   cmp byte [ldt_kind + ebx + edx], K_FREE
        jne .next
        inc edx
        cmp edx, ecx
        jb .chk
        xor edx, edx
.take:  mov byte [ldt_kind + ebx + edx], K_CLIENT
        lea edi, [ebx + edx]
        lea edi, [ldt + edi * 8]
        mov dword [edi], 0
        mov dword [edi + 4], 0000F200h      ; data, present, DPL 3, base and limit 0
        inc edx
        cmp edx, ecx
        jb .take
        lea eax, [ebx * 8 + 7]
        mov [ebp + R_EAX], ax
        clc
        ret
.next:  inc ebx
        jmp .try
.none:  mov ax, 8011h
        stc
        ret

api_free:
        mov ax, [ebp + R_EBX]
        call ldt_entry
        jc api_bad_sel
        cmp byte [ldt_kind + ecx], K_CLIENT
        jne api_bad_sel
        mov byte [ldt_kind + ecx], K_FREE
        mov dword [ebx], 0
        mov dword [ebx + 4], 0
        ; segment registers holding it are cleared, as a 1.0 host does
        mov ax, [ebp + R_EBX]
        and ax, 0FFFCh
        mov edi, R_GS
.seg:   mov dx, [ebp + edi]
        and dx, 0FFFCh
        cmp dx, ax
        jne .keep
        mov word [ebp + edi], 0
.keep:  add edi, 4
        cmp edi, R_DS
        jbe .seg
        clc
        ret

api_seg2desc:
        mov dx, [ebp + R_EBX]
        mov ecx, LDT_FIRST
.find:  cmp byte [ldt_kind + ecx], K_HOST
        jne .n
        cmp [seg_cache + ecx * 2], dx
        jne .n
        cmp dx, 0
        jne .found
.n:     inc ecx
        cmp ecx, LDT_COUNT
        jb .find
        mov ecx, LDT_FIRST
.free:  cmp byte [ldt_kind + ecx], K_FREE
        je .new
        inc ecx
        cmp ecx, LDT_COUNT
        jb .free
        mov ax, 8011h
        stc
        ret
.new:   mov byte [ldt_kind + ecx], K_HOST
        mov [seg_cache + ecx * 2], dx
        lea edi, [ldt + ecx * 8]
        movzx eax, dx
        shl eax, 4
        mov word [edi], 0FFFFh
        mov [edi + 2], ax
        shr eax, 16
        mov [edi + 4], al
        mov byte [edi + 5], 0F2h
        mov byte [edi + 6], 0
        mov byte [edi + 7], 0
.found: lea eax, [ecx * 8 + 7]
        mov [ebp + R_EAX], ax
        clc
        ret

api_incr:
        mov word [ebp + R_EAX], 8
        clc
        ret

api_get_base:
        mov ax, [ebp + R_EBX]
        call ldt_entry
        jc api_bad_sel
        call desc_base
        mov [ebp + R_EDX], ax
        shr eax, 16
        mov [ebp + R_ECX], ax
        clc
        ret

; ebx = descriptor of a selector the client may change (from [ebp + R_EBX]), or CF
changeable:
        mov ax, [ebp + R_EBX]
        call ldt_entry
        jc .bad
        cmp byte [ldt_kind + ecx], K_CLIENT
        jne .bad
        clc
        ret
.bad:   mov ax, 8022h
        stc
        ret

api_set_base:
        call changeable
        jc .ret
        mov ax, [ebp + R_EDX]
        mov [ebx + 2], ax
        mov ax, [ebp + R_ECX]
        mov [ebx + 4], al
        mov [ebx + 7], ah
        clc
.ret:   ret

api_set_limit:
        call changeable
        jc .ret
        movzx eax, word [ebp + R_ECX]
        shl eax, 16
        mov ax, [ebp + R_EDX]
        and byte [ebx + 6], 70h             ; G and the limit's high bits off
        cmp eax, 0FFFFFh
        jbe .small
        mov edx, eax
        and edx, 0FFFh
        cmp edx, 0FFFh                      ; above 1 MiB only whole pages
        jne api_bad_value
        shr eax, 12
        or byte [ebx + 6], 80h
.small: mov [ebx], ax
        shr eax, 16
        and al, 0Fh
        or [ebx + 6], al
        clc
.ret:   ret

; cl = access byte, ch = extended byte: CF (ax = 8021h) unless they are allowed for a client
check_rights:
        mov al, cl
        and al, 60h
        cmp al, 60h                         ; DPL = the client's CPL (3)
        jne .bad
        test cl, 10h                        ; must be 1
        jz .bad
        test cl, 80h                        ; not present: anything else goes
        jz .ok
        test cl, 8
        jz .data
        test cl, 4                          ; code: not conforming, readable
        jnz .bad
        test cl, 2
        jz .bad
.data:  test ch, 20h                        ; must be 0
        jnz .bad
.ok:    clc
        ret
.bad:   mov ax, 8021h
        stc
        ret

api_set_rights:
        call changeable
        jc .ret
        mov cx, [ebp + R_ECX]
        call check_rights
        jc .ret
        mov [ebx + 5], cl
        mov al, [ebx + 6]
        and al, 8Fh                         ; (G stays as the limit set it)
        and ch, 50h
        or al, ch
        mov [ebx + 6], al
        clc
.ret:   ret

api_alias:
        mov ax, [ebp + R_EBX]
        call ldt_entry
        jc api_bad_sel
        mov esi, ebx
        push dword [ebp + R_ECX]
        mov word [ebp + R_ECX], 1
        call api_alloc
        pop dword [ebp + R_ECX]
        jc .ret
        mov ax, [ebp + R_EAX]
        call ldt_entry
        mov eax, [esi]
        mov [ebx], eax
        mov eax, [esi + 4]
        mov [ebx + 4], eax
        mov byte [ebx + 5], 0F2h            ; data, writable, present, DPL 3
        clc
.ret:   ret

api_get_desc:
        mov ax, [ebp + R_EBX]
        call ldt_entry
        jc api_bad_sel
        mov esi, ebx
        mov ax, [ebp + R_ES]
        mov edi, [ebp + R_EDI]
        mov ecx, 8
        call client_range
        jc api_bad_value
        mov ebx, eax
        push es
        mov cx, SEL_FLAT
        mov es, cx
        mov eax, [esi]
        mov [es:ebx], eax
        mov eax, [esi + 4]
        mov [es:ebx + 4], eax
        pop es
        clc
        ret

api_set_desc:
        call changeable
        jc .ret
        mov esi, ebx
        mov ax, [ebp + R_ES]
        mov edi, [ebp + R_EDI]
        mov ecx, 8
        call client_range
        jc api_bad_value
        push es
        mov cx, SEL_FLAT
        mov es, cx
        mov edx, [es:eax]
        mov ebx, [es:eax + 4]
        pop es
        mov cl, bh                          ; access byte
        push ebx
        shr ebx, 16
        mov ch, bl                          ; flags and limit bits
        pop ebx
        call check_rights
        jc .ret
        mov [esi], edx
        mov [esi + 4], ebx
        clc
.ret:   ret

api_get_rm:
        movzx ebx, byte [ebp + R_EBX]
        push es
        mov ax, SEL_FLAT
        mov es, ax
        mov ax, [es:ebx * 4]
        mov [ebp + R_EDX], ax
        mov ax, [es:ebx * 4 + 2]
        mov [ebp + R_ECX], ax
        pop es
        clc
        ret

api_set_rm:
        movzx ebx, byte [ebp + R_EBX]
        push es
        mov ax, SEL_FLAT
        mov es, ax
        mov ax, [ebp + R_EDX]
        mov [es:ebx * 4], ax
        mov ax, [ebp + R_ECX]
        mov [es:ebx * 4 + 2], ax
        pop es
        clc
        ret

api_get_exc:
        movzx ebx, byte [ebp + R_EBX]
        cmp ebx, 20h
        jae api_bad_value
        mov eax, [exc_handlers + ebx * 8]
        mov [ebp + R_EDX], eax
        mov ax, [exc_handlers + ebx * 8 + 4]
        mov [ebp + R_ECX], ax
        clc
        ret

api_set_exc:
        movzx ebx, byte [ebp + R_EBX]
        cmp ebx, 20h
        jae api_bad_value
        mov ax, [ebp + R_ECX]
        cmp ax, SEL_UCODE                   ; our own default again
        je .set
        push ebx
        call ldt_entry
        pop ebx
        jc api_bad_sel
        movzx eax, word [ebp + R_ECX]
        lar edx, eax
        jnz api_bad_sel
        test dh, 8                          ; code
        jz api_bad_sel
.set:   mov eax, [ebp + R_EDX]
        mov [exc_handlers + ebx * 8], eax
        mov ax, [ebp + R_ECX]
        mov [exc_handlers + ebx * 8 + 4], ax
        clc
        ret

; 0300h, 0301h, 0302h: the client's register block at ES:EDI to real mode and back.
api_rm_int:
        mov word [rm_proc], rm_do_int
        jmp api_rm
api_rm_call:
        mov word [rm_proc], rm_do_call
        jmp api_rm
api_rm_call_iret:
        mov word [rm_proc], rm_do_call_iret
api_rm:
        cmp byte [ebp + R_EBX + 1], 0       ; BH: must be 0
        jne api_bad_value
        movzx ecx, word [ebp + R_ECX]
        cmp ecx, 64
        ja api_bad_value
        mov [rm_words], cx
        jecxz .block
        mov ax, [ebp + R_SS]                ; the words from the protected-mode stack
        mov edi, [ebp + R_ESP]
        shl ecx, 1
        call client_range
        jc api_bad_value
        mov esi, eax
        movzx ecx, word [rm_words]
        mov edi, rm_stackw
        push ds
        mov ax, SEL_FLAT
        mov ds, ax
.w:     mov ax, [esi]
        mov [es:edi], ax
        add esi, 2
        add edi, 2
        loop .w
        pop ds
.block:
        mov al, [ebp + R_EBX]
        mov [rm_vec], al
        mov ax, [ebp + R_ES]
        mov edi, [ebp + R_EDI]
        mov ecx, 50
        call client_range
        jc api_bad_value
        mov esi, eax
        push esi
        push ds
        mov ax, SEL_FLAT
        mov ds, ax
        mov edi, rmr
        mov ecx, 50
        rep movsb
        pop ds
        call rm_call
        pop edi
        push es
        mov ax, SEL_FLAT
        mov es, ax
        mov esi, rmr
        mov ecx, 50
        rep movsb
        pop es
        clc
        ret

bits 16
rm_do_call_iret:
        mov ax, [rmr + 2Ah]
        mov [rm_target], ax
        mov ax, [rmr + 2Ch]
        mov [rm_target + 2], ax
        jmp rm_do_far
bits 32

api_version:
        mov word [ebp + R_EAX], DPMI_VERSION
        mov word [ebp + R_EBX], 0003h       ; 32-bit host; real mode for reflected interrupts
        mov byte [ebp + R_ECX], 3
        mov word [ebp + R_EDX], 0870h
        clc
        ret

; the largest free piece of the block
mem_free:
        mov eax, [xms_size]
        sub eax, [xms_used]
        ret

api_meminfo:
        mov ax, [ebp + R_ES]
        mov edi, [ebp + R_EDI]
        mov ecx, 48
        call client_range
        jc api_bad_value
        push es
        mov bx, SEL_FLAT
        mov es, bx
        mov edi, eax
        call mem_free
        mov [es:edi], eax
        shr eax, 12
        mov [es:edi + 4], eax
        mov [es:edi + 8], eax
        mov ecx, 9
.fill:  mov dword [es:edi + 12 + ecx * 4 - 4], -1
        loop .fill
        pop es
        clc
        ret

; eax = bytes (page multiple), dl = kind (1 = 0501h, 2 = 0504h) -> eax = linear, esi = handle
mem_take:
        mov ebx, eax
        call mem_free
        cmp ebx, eax
        ja .none
        xor esi, esi
.slot:  imul edi, esi, 12
        cmp byte [blocks + edi + 8], 0
        je .found
        inc esi
        cmp esi, MAX_BLOCKS
        jb .slot
        mov ax, 8016h
        stc
        ret
.found: mov eax, [xms_lin]
        add eax, [xms_used]
        add [xms_used], ebx
        mov [blocks + edi], eax
        mov [blocks + edi + 4], ebx
        mov [blocks + edi + 8], dl
        push esi
        push edx
        mov ecx, ebx
        mov edx, 7                          ; present, writable, ring 3
        call set_ptes
        pop edx
        pop esi
        inc esi                             ; handle = slot + 1, never 0
        clc
        ret
.none:  mov ax, 8013h
        stc
        ret

; esi = handle -> ebx = slot offset (bytes), CF with ax = 8023h when it is none
mem_slot:
        dec esi
        cmp esi, MAX_BLOCKS
        jae .bad
        imul ebx, esi, 12
        cmp byte [blocks + ebx + 8], 0
        je .bad
        clc
        ret
.bad:   mov ax, 8023h
        stc
        ret

api_memalloc:
        movzx eax, word [ebp + R_EBX]
        shl eax, 16
        mov ax, [ebp + R_ECX]
        test eax, eax
        jz api_bad_value
        add eax, 0FFFh
        jc api_no_linear
        and eax, 0FFFFF000h
        mov dl, 1
        call mem_take
        jc .ret
        mov [ebp + R_ECX], ax
        shr eax, 16
        mov [ebp + R_EBX], ax
        mov [ebp + R_EDI], si
        shr esi, 16
        mov [ebp + R_ESI], si
        clc
.ret:   ret

api_memfree:
        movzx esi, word [ebp + R_ESI]
        shl esi, 16
        mov si, [ebp + R_EDI]
        call mem_slot
        jc .ret
        mov byte [blocks + ebx + 8], 0
        mov eax, [blocks + ebx]
        mov ecx, [blocks + ebx + 4]
        push ebx
        xor edx, edx                        ; not present again
        call set_ptes
        pop ebx
        ; the last block returns its memory
        mov eax, [blocks + ebx]
        add eax, [blocks + ebx + 4]
        sub eax, [xms_lin]
        cmp eax, [xms_used]
        jne .kept
        mov eax, [blocks + ebx + 4]
        sub [xms_used], eax
.kept:  clc
.ret:   ret

api_page_size:
        mov word [ebp + R_EBX], 0
        mov word [ebp + R_ECX], 4096
        clc
        ret

; The client's interrupt flag lives in its EFLAGS (the frame's).
api_vif_off:
        call vif_old
        and word [ebp + R_EFL], ~200h
        clc
        ret
api_vif_on:
        call vif_old
        or word [ebp + R_EFL], 200h
        clc
        ret
api_vif_get:
vif_old:
        mov al, [ebp + R_EFL + 1]
        shr al, 1
        and al, 1
        mov [ebp + R_EAX], al
        clc
        ret

%ifdef DPMI10
api_caps:
        mov ax, [ebp + R_ES]
        mov edi, [ebp + R_EDI]
        mov ecx, 128
        call client_range
        jc api_bad_value
        push es
        mov bx, SEL_FLAT
        mov es, bx
        mov word [es:eax], 0001h
        mov dword [es:eax + 2], 'DPMI'
        mov dword [es:eax + 6], 'FAKE'
        mov byte [es:eax + 10], 0
        pop es
        mov word [ebp + R_EAX], 0020h       ; write protection works for the client
        mov word [ebp + R_ECX], 0
        mov word [ebp + R_EDX], 0
        clc
        ret

api_linalloc:                               ; ebx = 0 (no address wish), ecx = bytes, edx = flags
        cmp dword [ebp + R_EBX], 0
        jne .fixed
        mov eax, [ebp + R_ECX]
        test eax, eax
        jz api_bad_value
        add eax, 0FFFh
        jc api_no_linear
        and eax, 0FFFFF000h
        mov dl, 2
        call mem_take
        jc .ret
        mov [ebp + R_EBX], eax
        mov [ebp + R_ESI], esi
        test byte [ebp + R_EDX], 1
        jnz .ok
        mov ecx, [ebp + R_ECX]              ; uncommitted
        add ecx, 0FFFh
        and ecx, 0FFFFF000h
        xor edx, edx
        call set_ptes
.ok:    clc
.ret:   ret
.fixed: mov ax, 8012h
        stc
        ret

; esi = handle, ebx = offset, ecx = pages -> eax = linear of the first page; CF with ax
page_range:
        call mem_slot
        jc .ret
        cmp byte [blocks + ebx + 8], 2
        jne .bad
        mov eax, [ebp + R_EBX]
        and eax, 0FFFFF000h
        mov edx, [ebp + R_ECX]
        shl edx, 12
        add edx, eax
        jc .bad
        cmp edx, [blocks + ebx + 4]
        ja .bad
        add eax, [blocks + ebx]
        clc
.ret:   ret
.bad:   mov ax, 8025h
        stc
        ret

; the page table entry of linear eax -> edi (flat)
pte_of:
        mov edi, eax
        shr edi, 12
        shl edi, 2
        add edi, [pd_lin]
        add edi, 4096
        ret

api_get_pages:
        mov esi, [ebp + R_ESI]
        call page_range
        jc .ret
        mov esi, eax
        mov ax, [ebp + R_ES]
        mov edi, [ebp + R_EDX]
        mov ecx, [ebp + R_ECX]
        shl ecx, 1
        call client_range
        jc api_bad_value
        mov edx, eax
        mov ecx, [ebp + R_ECX]
        push es
        mov ax, SEL_FLAT
        mov es, ax
.page:  jecxz .done
        mov eax, esi
        call pte_of
        mov eax, [es:edi]
        xor ebx, ebx
        test al, 1
        jz .store
        mov bl, 1                           ; committed
        test al, 2
        jz .store
        or bl, 8                            ; writable
.store: mov [es:edx], bx
        add edx, 2
        add esi, 4096
        dec ecx
        jmp .page
.done:  pop es
        clc
.ret:   ret

api_set_pages:
        mov esi, [ebp + R_ESI]
        call page_range
        jc .ret
        mov esi, eax
        mov ax, [ebp + R_ES]
        mov edi, [ebp + R_EDX]
        mov ecx, [ebp + R_ECX]
        shl ecx, 1
        call client_range
        jc api_bad_value
        mov edx, eax
        mov ecx, [ebp + R_ECX]
        push es
        mov ax, SEL_FLAT
        mov es, ax
        xor ebx, ebx                        ; pages set
.page:  cmp ebx, ecx
        jae .done
        mov ax, [es:edx + ebx * 2]
        and al, 7
        cmp al, 0
        je .uncommit
        cmp al, 1
        je .commit
        cmp al, 3
        je .modify
        pop es
        mov [ebp + R_ECX], ebx
        mov ax, 8021h
        stc
        ret
.uncommit:
        mov eax, esi
        call pte_of
        and byte [es:edi], ~1
        jmp .next
.commit:
        mov eax, esi
        call pte_of
        or byte [es:edi], 5
.modify:
        mov eax, esi
        call pte_of
        test byte [es:edi], 1
        jz .next                            ; uncommitted stays so
        and byte [es:edi], ~2
        test byte [es:edx + ebx * 2], 8
        jz .next
        or byte [es:edi], 2
.next:  add esi, 4096
        inc ebx
        jmp .page
.done:  pop es
        mov eax, cr3
        mov cr3, eax
        mov [ebp + R_ECX], ebx
        clc
.ret:   ret
%endif

; INT 21h from protected mode: AH=4Ch ends the client, the rest goes to real mode.
pm_int21:
        SAVE_CLIENT
        mov eax, [ebp + R_EAX]
        cmp ah, 4Ch
        jne .reflect
        mov [exit_code], al
        jmp terminate
.reflect:
        mov al, 21h
        jmp reflect

; INT 2Fh from protected mode: AX=1686h (protected mode) is the host's, the rest is reflected.
pm_int2f:
        SAVE_CLIENT
        cmp word [ebp + R_EAX], 1686h
        jne .reflect
        mov word [ebp + R_EAX], 0
        LEAVE_IRET
.reflect:
        mov al, 2Fh
        jmp reflect

; INT n (al) from ring 3 with its frame at ebp: to real mode with the general registers and
; flags; what comes back goes into the frame.
reflect:
        mov [rm_vec], al
        mov word [rm_words], 0
        mov edi, rmr
        mov esi, ebp
        mov ecx, 8
        rep movsd                           ; edi .. eax: the same order as the block
        mov dword [rmr + 0Ch], 0
        mov eax, [ebp + R_EFL]
        mov [rmr + 20h], ax
        xor eax, eax
        mov [rmr + 22h], eax                ; es, ds: undefined in real mode, here 0
        mov [rmr + 26h], eax
        mov [rmr + 2Eh], eax                ; our stack
        mov word [rm_proc], rm_do_int
        call rm_call
        mov esi, rmr
        mov edi, ebp
        mov ecx, 8
        rep movsd
        mov ax, [rmr + 20h]
        and ax, 0CD5h                       ; status flags and DF back
        and word [ebp + R_EFL], ~0CD5h
        or [ebp + R_EFL], ax
        LEAVE_IRET

; Software interrupts 20h-FFh: 'call soft_common' each, 5 bytes.
soft_stubs:
%rep 256 - 20h
        call soft_common
%endrep
soft_common:
        xchg eax, [esp]                     ; the stub's return address, eax kept on the stack
        sub eax, soft_stubs + 5
        push edx
        push ecx
        xor edx, edx
        mov ecx, 5
        div ecx
        add eax, 20h
        mov [ss:soft_vector], al
        pop ecx
        pop edx
        pop eax
        cmp byte [cs:soft_vector], 21h
        je pm_int21
        cmp byte [cs:soft_vector], 31h
        je pm_int31
        cmp byte [cs:soft_vector], 2Fh
        je pm_int2f
        SAVE_CLIENT
        mov al, [soft_vector]
        jmp reflect
soft_vector     db 0

; Hardware interrupts: to their real-mode handlers, then back to whoever was interrupted.
irq_common:                                 ; [esp] = vector, then the processor's frame
        xchg eax, [esp]
        mov [ss:soft_vector], al
        pop eax
        SAVE_CLIENT
%ifdef DEBUG
        mov eax, [ebp + R_EIP]
        mov [dbg_where], eax
        mov eax, [ebp + R_CS]
        mov [dbg_where + 4], eax
%endif
        mov al, [soft_vector]
        mov [rm_vec], al
        mov word [rm_proc], rm_do_irq
        call rm_call
        LEAVE_IRET

%assign v 0
%rep 8
irq_hi_ %+ v:
        push dword 70h + v
        jmp irq_common
%assign v v+1
%endrep
irq_hi_table:
%assign v 0
%rep 8
        dw irq_hi_ %+ v
%assign v v+1
%endrep

; Exceptions 0-1Fh. On 08h-0Fh the master PIC's in-service register first decides whether it
; was an IRQ.
%macro EXC 2                                ; vector, 1 = the processor pushes an error code
exc_%1:
%if %1 >= 8 && %1 <= 15
        push eax
        mov al, 0Bh
        out 20h, al
        in al, 20h
        test al, 1 << (%1 - 8)
        mov al, 0Ah
        out 20h, al
        pop eax
        jz %%exception
        push dword %1
        jmp irq_common
%%exception:
%if %1 == 15
        iretd                               ; spurious IRQ 7
%endif
%endif
%if %2 == 0
        push dword 0
%endif
        push dword %1
        jmp exc_common
%endmacro

EXC 0, 0
EXC 1, 0
EXC 2, 0
EXC 3, 0
EXC 4, 0
EXC 5, 0
EXC 6, 0
EXC 7, 0
EXC 8, 1
EXC 9, 0
EXC 10, 1
EXC 11, 1
EXC 12, 1
EXC 13, 1
EXC 14, 1
EXC 15, 0
EXC 16, 0
EXC 17, 1
EXC 18, 0
EXC 19, 0
EXC 20, 0
EXC 21, 0
EXC 22, 0
EXC 23, 0
EXC 24, 0
EXC 25, 0
EXC 26, 0
EXC 27, 0
EXC 28, 0
EXC 29, 0
EXC 30, 0
EXC 31, 0

vector_table:
%assign v 0
%rep 32
        dw exc_ %+ v
%assign v v+1
%endrep

; [esp] = vector, error code, eip, cs, eflags (and esp, ss from ring 3)
exc_common:
        xchg eax, [esp]
        mov [ss:soft_vector], al
        pop eax
        test byte [esp + 8], 3              ; in the host itself
        jz host_fault
        SAVE_CLIENT
        movzx eax, byte [soft_vector]
        mov [fault_vec], eax
%ifndef IOPL3
        cmp al, 13                          ; CLI and STI are carried out for the client
        jne .deliver
        cmp dword [ebp + X_ERR], 0
        jne .deliver
        mov ax, [ebp + X_CS]
        call ldt_entry
        jc .deliver
        call desc_base
        add eax, [ebp + X_EIP]
        push es
        mov bx, SEL_FLAT
        mov es, bx
        mov bl, [es:eax]
        pop es
        cmp bl, 0FAh
        je .cli
        cmp bl, 0FBh
        jne .deliver
        or word [ebp + X_EFL], 200h
        jmp .skip
.cli:   and word [ebp + X_EFL], ~200h
.skip:  inc dword [ebp + X_EIP]
        popad
        pop gs
        pop fs
        pop es
        pop ds
        add esp, 4
        iretd
.deliver:
        mov eax, [fault_vec]
%endif
        cmp dword [exc_handlers + eax * 8 + 4], SEL_UCODE
        je exc_default
        ; the client's handler, on the locked stack unless already there
        mov edx, [ebp + X_ESP]
        cmp word [ebp + X_SS], SEL_LSTACK
        je .stack
        mov edx, lstack_top
.stack: sub edx, 32
        mov edi, [host_lin]
        add edi, edx                        ; (the locked stack's base is ours)
        push es
        mov bx, SEL_FLAT
        mov es, bx
        mov dword [es:edi], exc_tramp
        mov dword [es:edi + 4], SEL_UCODE
        mov ebx, [ebp + X_ERR]
        mov [es:edi + 8], ebx
        mov ebx, [ebp + X_EIP]
        mov [es:edi + 12], ebx
        movzx ebx, word [ebp + X_CS]
        mov [es:edi + 16], ebx
        mov ebx, [ebp + X_EFL]
        mov [es:edi + 20], ebx
        mov ebx, [ebp + X_ESP]
        mov [es:edi + 24], ebx
        movzx ebx, word [ebp + X_SS]
        mov [es:edi + 28], ebx
        pop es
        mov ebx, [exc_handlers + eax * 8]
        mov [ebp + X_EIP], ebx
        movzx ebx, word [exc_handlers + eax * 8 + 4]
        mov [ebp + X_CS], ebx
        and dword [ebp + X_EFL], ~300h      ; interrupts off, no trace
        mov [ebp + X_ESP], edx
        mov dword [ebp + X_SS], SEL_LSTACK
        popad
        pop gs
        pop fs
        pop es
        pop ds
        add esp, 4
        iretd

; Without a handler of the client's: 0-5 and 7 to real mode, the others end the client.
exc_default:
        cmp al, 5
        jbe .reflect
        cmp al, 7
        je .reflect
        mov ebx, [ebp + X_EIP]
        mov [fault_eip], ebx
        movzx ebx, word [ebp + X_CS]
        mov [fault_cs], ebx
        mov byte [exit_code], 254
        jmp terminate_msg
.reflect:
        ; the frame without its error code, as for a software interrupt
        mov ecx, X_ERR / 4
        lea esi, [ebp + X_ERR - 4]
        lea edi, [ebp + X_ERR]
        std
.move:  mov ebx, [esi]
        mov [edi], ebx
        sub esi, 4
        sub edi, 4
        loop .move
        cld
        add esp, 4
        mov ebp, esp
        jmp reflect

host_fault:
        mov ax, SEL_HDATA
        mov ds, ax
        movzx eax, byte [soft_vector]
        mov [fault_vec], eax
        mov eax, [esp + 4]
        mov [fault_eip], eax
        mov eax, [esp + 8]
        mov [fault_cs], eax
        mov byte [exit_code], 253
        jmp terminate_msg

; A handler's RETF arrives here (ring 3), and goes on through the call gate.
exc_default3:                               ; the host's default handler, if a client chains
        add esp, 8                          ; (the frame's return address)
        jmp exc_tramp2
exc_tramp:
exc_tramp2:
        call SEL_GATE:0
        jmp exc_tramp                       ; (not reached)

; Ring 0 through the call gate: [esp] eip, cs, esp, ss of ring 3; there: error code, eip, cs,
; eflags, esp, ss as the handler left them. Every other register goes back as it came.
exc_return0:
        push ds
        push es
        pushad
        mov ax, SEL_HDATA
        mov ds, ax
        mov ax, [esp + 40 + 12]
        call ldt_entry
        jc .bad
        call desc_base
        add eax, [esp + 40 + 8]
        mov esi, eax
        mov ax, SEL_FLAT
        mov es, ax
        mov eax, [es:esi + 4]
        mov [resume_eip], eax
        mov eax, [es:esi + 8]
        mov [resume_cs], eax
        mov eax, [es:esi + 12]
        and eax, 0FD5h
        or eax, CLIENT_IOPL | 2
        mov [resume_efl], eax
        mov eax, [es:esi + 16]
        mov [resume_esp], eax
        mov eax, [es:esi + 20]
        mov [resume_ss], eax
        ; CS: a code selector of ring 3, SS: a writable data selector of ring 3
        mov ax, [resume_cs]
        call ldt_entry
        jc .bad
        movzx eax, word [resume_cs]
        lar edx, eax
        jnz .bad
        test dh, 8
        jz .bad
        mov ax, [resume_ss]
        call ldt_entry
        jc .bad
        movzx eax, word [resume_ss]
        lar edx, eax
        jnz .bad
        test dh, 8
        jnz .bad
        test dh, 2
        jz .bad
        popad
        pop es
        pop ds
        add esp, 16
        push dword [ss:resume_ss]
        push dword [ss:resume_esp]
        push dword [ss:resume_efl]
        push dword [ss:resume_cs]
        push dword [ss:resume_eip]
        iretd
.bad:
        mov eax, [esp + 40]
        mov [fault_eip], eax
        mov dword [fault_cs], SEL_UCODE
        mov dword [fault_vec], 0FFh
        mov byte [exit_code], 254
        jmp terminate_msg

resume_eip      dd 0
resume_cs       dd 0
resume_efl      dd 0
resume_esp      dd 0
resume_ss       dd 0

resident_end:

; ---------------------------------------------------------------------------------------------
bits 16
install:
        DBG 'I'
        mov [seg_self], cs
        mov ax, cs
        mov [rm_call.rm_ptr + 2], ax
        ; real mode, or VCPI
        smsw ax
        test al, 1
        jz .mode_ok
        call vcpi_present
        jc .v86
.mode_ok:
        call vcpi_present
        jc .novcpi
        mov ax, 0DE0Ah                      ; the PIC must be at 08h and 70h
        int 67h
        test ah, ah
        jnz .novcpi
        cmp bx, 8
        jne .pic
        cmp cx, 70h
        jne .pic
        mov byte [vcpi], 1
.novcpi:
        ; the host data a client must supply: directory and tables for all of XMS, aligned
        mov ax, 4300h
        int 2Fh
        cmp al, 80h
        jne .noxms
        mov ax, 4310h
        int 2Fh
        mov [xms], bx
        mov [xms + 2], es
        mov ah, 88h
        xor bl, bl
        call far [xms]
        test bl, bl
        jnz .noxms
        add ecx, 3FFFFFh                    ; highest ending address: tables up to there
        shr ecx, 22
        add ecx, 2                          ; the directory, and 4 KiB for the alignment
        shl ecx, 8
        mov [data_paras], cx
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
.v86:   mov dx, msg_v86
        jmp .fail
.pic:   mov dx, msg_pic
        jmp .fail
.noxms: mov dx, msg_noxms
.fail:  mov ah, 9
        int 21h
        mov ax, 4C01h
        int 21h

; CF clear when a VCPI server answers (asked with clean registers)
vcpi_present:
        push es
        xor ax, ax
        mov es, ax
        cmp dword [es:67h * 4], 0
        pop es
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

msg_v86         db 'DPMIFAKE: V86-Modus ohne VCPI', 13, 10, '$'
msg_pic         db 'DPMIFAKE: PIC nicht auf 08h/70h', 13, 10, '$'
msg_noxms       db 'DPMIFAKE: kein XMS', 13, 10, '$'
