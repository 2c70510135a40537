/*
 * Registration of the authorization-session callbacks of a TPM-held key
 *
 * The component that owns the key's policy registers plain function
 * pointers here; the code that needs an authorization session (a TPM
 * provider or a test) calls them through the call functions below.
 */

#pragma once

#include <tss2/tss2_esys.h>

#ifdef __cplusplus
extern "C" {
#endif

/* start a policy session in 'context', store its handle through 'session' */
typedef TSS2_RC (*tpm2_create_session_callback)(ESYS_CONTEXT *context, ESYS_TR *session);

/* put the policy on the current session, 'object' is the key to be authorized */
typedef TSS2_RC (*tpm2_set_policy_callback)(ESYS_CONTEXT *context, ESYS_TR object);

/* current session, ESYS_TR_NONE when there is none */
typedef ESYS_TR (*tpm2_get_session_handle_callback)(void);

/* put the policy on the current session and hand out its digest (Esys_Free it) */
typedef TSS2_RC (*tpm2_get_session_auth_callback)(ESYS_CONTEXT *context, TPM2B_DIGEST **digest);

/* each returns the previously registered pointer (NULL when none) */
tpm2_create_session_callback     set_create_session_callback(tpm2_create_session_callback);
tpm2_set_policy_callback         set_set_policy_callback(tpm2_set_policy_callback);
tpm2_get_session_handle_callback set_get_session_handle_callback(tpm2_get_session_handle_callback);
tpm2_get_session_auth_callback   set_get_session_auth_callback(tpm2_get_session_auth_callback);

/*
 * Call the registered callback. Without one, the TSS2_RC variants return
 * TSS2_BASE_RC_NOT_IMPLEMENTED in the ESAPI layer and the handle variant
 * returns ESYS_TR_NONE.
 */
TSS2_RC tpm2_callback_create_session(ESYS_CONTEXT *context, ESYS_TR *session);
TSS2_RC tpm2_callback_set_policy(ESYS_CONTEXT *context, ESYS_TR object);
ESYS_TR tpm2_callback_get_session_handle(void);
TSS2_RC tpm2_callback_get_session_auth(ESYS_CONTEXT *context, TPM2B_DIGEST **digest);

#ifdef __cplusplus
}
#endif
