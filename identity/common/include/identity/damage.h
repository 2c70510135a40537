/*
 * Damage of stored identity files
 *
 * A power cut on flash can leave an identity file truncated or empty, or a
 * key beside a certificate it does not belong to. Such a set must not be
 * kept: the agent would fail TLS or register under garbage.
 */

#pragma once

#include <genode/string.h>

#include <identity/path.h>

namespace Identity {

	/* what the identity file holds beside the certificate */
	enum class Identity_content
	{
		THUMBPRINT,   /* the certificate's thumbprint (soft_identity) */
		COMMON_NAME,  /* the certificate's common name (tpm_identity) */
	};

	struct Identity_files
	{
		Path private_key;
		Path certificate;
		Path identity;
	};

	/* a file of the set and why it cannot be used, 'found' false for none */
	struct Damage
	{
		Path                file   { };
		Genode::String<160> reason { };

		bool found() const { return reason.valid(); }
	};

	/**
	 * First damage of the set, in the order private key, certificate, identity
	 *
	 * The certificate and the key must parse as PEM, the key must belong to
	 * the certificate (the first one of the file), and the identity file must
	 * hold exactly what its generator writes: the text and one zero byte.
	 * A missing or unreadable file is damage as well. Paths are the
	 * component's own.
	 */
	Damage find_damage(Identity_files const &, Identity_content);

	/**
	 * First file of the set that is there but cannot be read
	 *
	 * Permission denied, a directory or a loop of links in its place: no
	 * damage that a new identity would mend, the files are to be kept. The
	 * reason is the system's text of the error.
	 */
	Damage find_read_error(Identity_files const &);
}
