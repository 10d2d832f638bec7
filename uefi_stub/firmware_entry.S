/* firmware_entry: the PE entry point, called by UEFI firmware as
 *   EFI_STATUS firmware_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *table)
 * The EFI road is not built yet: the entry answers EFI_UNSUPPORTED at once, so firmware
 * that starts the image gets a clean refusal instead of undefined behaviour.
 * In: r0 image handle, r1 system table. Out: r0 status. Clobbers nothing else. */
	.section .text.firmware_entry, "ax"
	.arm
	.global firmware_entry
	.type firmware_entry, %function
firmware_entry:
	mov	r0, #0x80000000
	orr	r0, r0, #3		/* EFI_UNSUPPORTED */
	bx	lr
	.size firmware_entry, . - firmware_entry
