/*
 * Registration of the authorization-session callbacks of a TPM-held key
 */

#include <tpm2-openssl-callback.h>

/* Keeps one function pointer per callback for the whole process and forwards each call to it. The
   pointers start out as NULL, so calls made before registration get the fallback result. Nothing
   here locks, so registration must not run concurrently with calls. */
static tpm2_create_session_callback     _create_session;
static tpm2_set_policy_callback         _set_policy;
static tpm2_get_session_handle_callback _get_session_handle;
static tpm2_get_session_auth_callback   _get_session_auth;

/* Combines layer and base code, as callers compare the full TSS2_RC. */
#define NOT_REGISTERED (TSS2_ESAPI_RC_LAYER | TSS2_BASE_RC_NOT_IMPLEMENTED)

/* each registration stores the new pointer and hands back the one it replaces */
#define REGISTRATION(type, name, slot) \
	type name(type fn) { type const old = slot; slot = fn; return old; }

/* The returned pointer lets a caller restore the earlier callback later; passing NULL unregisters. */
REGISTRATION(tpm2_create_session_callback,     set_create_session_callback,     _create_session)
REGISTRATION(tpm2_set_policy_callback,         set_set_policy_callback,         _set_policy)
REGISTRATION(tpm2_get_session_handle_callback, set_get_session_handle_callback, _get_session_handle)
REGISTRATION(tpm2_get_session_auth_callback,   set_get_session_auth_callback,   _get_session_auth)

TSS2_RC tpm2_callback_create_session(ESYS_CONTEXT *context, ESYS_TR *session)
{
	return _create_session ? _create_session(context, session) : NOT_REGISTERED;
}

TSS2_RC tpm2_callback_set_policy(ESYS_CONTEXT *context, ESYS_TR object)
{
	return _set_policy ? _set_policy(context, object) : NOT_REGISTERED;
}

ESYS_TR tpm2_callback_get_session_handle(void)
{
	return _get_session_handle ? _get_session_handle() : ESYS_TR_NONE;
}

TSS2_RC tpm2_callback_get_session_auth(ESYS_CONTEXT *context, TPM2B_DIGEST **digest)
{
	return _get_session_auth ? _get_session_auth(context, digest) : NOT_REGISTERED;
}
