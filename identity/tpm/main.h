/*
 * TPM identity generator
 *
 * Waits for the identity value, then issues a device certificate from the
 * intermediate CA whose key the TPM holds, publishes the files and exits.
 */

#pragma once

#include <genode/component.h>
#include <genode/heap.h>
#include <genode/rom.h>
#include <genode/signal.h>

namespace Tpm_identity { struct Main; }

struct Tpm_identity::Main
{
	Genode::Env &_env;

	Genode::Heap                   _heap         { _env.ram(), _env.rm() };
	Genode::Attached_rom_dataspace _config       { _env, "config" };
	Genode::Attached_rom_dataspace _identity_rom { _env, "identity" };

	Genode::Signal_handler<Main> _identity_handler { _env.ep(), *this, &Main::create };

	/* true when an identity was made, false while the identity value is missing */
	bool _create_identity();

	void create();

	Main(Genode::Env &env);
};
