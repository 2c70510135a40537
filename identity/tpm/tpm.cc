/*
 * Start-up check of the TPM
 */

#include <genode/host_path.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tcti_device.h>

#include "session.h"
#include "tpm.h"
#include "tpm2_exception.h"

using namespace Tpm_identity;


namespace {

	/* TCTI context in memory of the component's allocator */
	struct Tcti
	{
		Genode::Allocator &alloc;
		size_t const       size;
		void              *buffer;

		// If the allocation fails, the constructor throws and the destructor does not run, so a
		// null buffer is never handed to free.
		Tcti(Genode::Allocator &alloc, size_t size)
		: alloc(alloc), size(size), buffer(alloc.alloc(size))
		{
			if (!buffer)
				throw Alloc_Exception();
		}

		~Tcti() { alloc.free(buffer, size); }

		TSS2_TCTI_CONTEXT *context() { return (TSS2_TCTI_CONTEXT *)buffer; }
	};

	/* ESAPI context, finalized before its TCTI goes */
	struct Esys
	{
		ESYS_CONTEXT *context = nullptr;

		explicit Esys(TSS2_TCTI_CONTEXT *tcti)
		{
			if (Esys_Initialize(&context, tcti, nullptr) != TSS2_RC_SUCCESS)
				throw Esys_Initialize_Exception();
		}

		~Esys() { Esys_Finalize(&context); }
	};

	/* finalizes an initialised TCTI (closes the device) */
	struct Tcti_open
	{
		TSS2_TCTI_CONTEXT *tcti;
		~Tcti_open() { Tss2_Tcti_Finalize(tcti); }
	};
}


void Tpm_identity::init_tpm(Genode::Allocator &alloc)
{
	size_t size = 0;
	// With a null context the call only stores the required context size in 'size'.
	if (Tss2_Tcti_Device_Init(nullptr, &size, nullptr) != TSS2_RC_SUCCESS)
		throw Tss2_Tcti_Device_Init_Exception();

	Tcti tcti(alloc, size);

	auto const device = Platform::host_path(TPM_DEVICE);
	if (Tss2_Tcti_Device_Init(tcti.context(), &size, device.string()) != TSS2_RC_SUCCESS)
		throw Tss2_Tcti_Device_Init_Exception();

	{
		/* destructed in reverse: ESAPI context, then TCTI, then its memory */
		Tcti_open tcti_open { tcti.context() };
		Esys      esys { tcti.context() };

		// Stays null if the command fails, which keeps the Esys_Free below valid on both paths.
		TPMS_CAPABILITY_DATA *data = nullptr;
		// This serves as a probe: the properties are discarded and only the return code counts.
		TSS2_RC const rc = Esys_GetCapability(esys.context, ESYS_TR_NONE, ESYS_TR_NONE,
		                                      ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
		                                      0, 127, nullptr, &data);
		Esys_Free(data);

		// TPM2_RC_INITIALIZE means the TPM has not been started yet. A TPM that already runs
		// answers with success and skips the startup.
		if (rc == TPM2_RC_INITIALIZE) {
			if (Esys_Startup(esys.context, TPM2_SU_CLEAR) != TSS2_RC_SUCCESS)
				throw Esys_Startup_Exception();
		} else if (rc != TSS2_RC_SUCCESS) {
			throw Esys_GetCapability_Exception();
		}

		// No auth value is set for the lockout handle, so the password session presents an empty
		// one.
		if (Esys_DictionaryAttackLockReset(esys.context, ESYS_TR_RH_LOCKOUT,
		                                   ESYS_TR_PASSWORD, ESYS_TR_NONE,
		                                   ESYS_TR_NONE) != TSS2_RC_SUCCESS)
			throw Esys_DictionaryAttackLockReset_Exception();
	}

	// Reached only after each step has succeeded and the device is closed again; a throw above
	// leaves the registered callbacks unchanged.
	register_session_callbacks();
}
