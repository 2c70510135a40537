/*
 * Failures of TPM commands
 */

#pragma once

#include <genode/exception.h>

namespace Tpm_identity {

	/* Gives each failing TPM step its own exception type, while a handler for this base catches
	   them together and reads the text from 'message'. The pointer is stored without a copy, so
	   the text must outlive the exception. The provider exception derives directly from
	   Genode::Exception and needs its own handler. */
	struct Tpm2_Exception : Genode::Exception
	{
		char const *message;

		explicit Tpm2_Exception(char const *message) : message(message) { }
	};

	/* A string literal cannot be a template argument, hence the named arrays in Message, whose
	   static storage also keeps the pointer valid. */
	template <char const *MESSAGE>
	struct Tpm2_failure : Tpm2_Exception { Tpm2_failure() : Tpm2_Exception(MESSAGE) { } };

	namespace Message {
		inline constexpr char tcti_init[]       = "Tss2_Tcti_Device_Init failed";
		inline constexpr char alloc[]           = "Alloc failed";
		inline constexpr char initialize[]      = "Esys_Initialize failed";
		inline constexpr char startup[]         = "Esys_Startup failed";
		inline constexpr char get_capability[]  = "Esys_GetCapability failed";
		inline constexpr char da_lock_reset[]   = "Esys_DictionaryAttackLockReset failed";
		inline constexpr char flush_session[]   = "Esys_FlushContext with session failed";
	}

	/* Distinct structs, so a handler or a test can name one particular failure. */
	struct Tss2_Tcti_Device_Init_Exception          : Tpm2_failure<Message::tcti_init>      { };
	struct Alloc_Exception                          : Tpm2_failure<Message::alloc>          { };
	struct Esys_Initialize_Exception                : Tpm2_failure<Message::initialize>     { };
	struct Esys_Startup_Exception                   : Tpm2_failure<Message::startup>        { };
	struct Esys_GetCapability_Exception             : Tpm2_failure<Message::get_capability> { };
	struct Esys_DictionaryAttackLockReset_Exception : Tpm2_failure<Message::da_lock_reset>  { };
	struct Esys_FlushSession_Exception              : Tpm2_failure<Message::flush_session>  { };

	/* the tpm2 OpenSSL provider could not be loaded */
	struct Tpm2_provider_creation_exception : Genode::Exception { };

	/* the policy-bound CA key did not sign, logged where it failed */
	struct Policy_signature_exception : Genode::Exception { };
}
