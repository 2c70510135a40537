/*
 * Start-up check of the TPM
 */

#include "session.h"
#include "tpm.h"
#include "tpm2_exception.h"
#include "tpm_connection.h"

using namespace Tpm_identity;


void Tpm_identity::init_tpm(Genode::Allocator &alloc)
{
	{
		Tpm_connection tpm(alloc);

		TPMS_CAPABILITY_DATA *data = nullptr;
		TSS2_RC const rc = Esys_GetCapability(tpm.context(), ESYS_TR_NONE, ESYS_TR_NONE,
		                                      ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
		                                      0, 127, nullptr, &data);
		Esys_Free(data);

		if (rc == TPM2_RC_INITIALIZE) {
			if (Esys_Startup(tpm.context(), TPM2_SU_CLEAR) != TSS2_RC_SUCCESS)
				throw Esys_Startup_Exception();
		} else if (rc != TSS2_RC_SUCCESS) {
			throw Esys_GetCapability_Exception();
		}

		if (Esys_DictionaryAttackLockReset(tpm.context(), ESYS_TR_RH_LOCKOUT,
		                                   ESYS_TR_PASSWORD, ESYS_TR_NONE,
		                                   ESYS_TR_NONE) != TSS2_RC_SUCCESS)
			throw Esys_DictionaryAttackLockReset_Exception();
	}

	register_session_callbacks();
}
