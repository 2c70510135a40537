/*
 * Software identity generator
 *
 * Makes sure the device has a private key, a self-issued certificate and an
 * identity file with the certificate's thumbprint, publishes them and exits.
 */

#pragma once

#include <genode/component.h>
#include <genode/reconstructible.h>

#include <identity/file_reports.h>
#include <identity/path.h>

namespace Soft_identity { struct Main; }

struct Soft_identity::Main
{
	Genode::Env &_env;

	Genode::Constructible<Identity::File_reports> _file_reports { };

	/* keep an existing identity or generate a new one */
	void _generate();

	/* a kept key readable by group or others is narrowed, with a warning */
	void _keep_key_private(Identity::Path const &);

	Main(Genode::Env &env);
};
