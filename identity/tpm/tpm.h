/*
 * Start-up check of the TPM
 */

#pragma once

#include <genode/heap.h>

namespace Tpm_identity {

	/*
	 * Open the device, start the TPM if it needs it, reset the dictionary-
	 * attack lockout, close the device again and register the session
	 * callbacks. Throws a Tpm2_Exception on failure.
	 */
	void init_tpm(Genode::Allocator &alloc);
}
