/*
 * Exceptions of the certificate and key toolkit
 */

#pragma once

#include <genode/exception.h>

namespace Identity {

	struct Bignum_exception        : Genode::Exception { };
	struct Asn1int_exception       : Genode::Exception { };
	struct Bio_exception           : Genode::Exception { };  /* any failure of a Bio */
	struct Bio_mode_exception      : Bio_exception { };
	struct Bio_file_exception      : Bio_exception { };
	struct Bio_write_exception     : Bio_exception { };  /* content not completely stored */
	struct Context_exception       : Genode::Exception { };
	struct Keypair_exception       : Genode::Exception { };
	struct Csr_exception           : Genode::Exception { };
	struct Cert_exception          : Genode::Exception { };
	struct File_reporter_exception : Genode::Exception { };

	/* an identity file is there but cannot be read, which is no damage */
	struct Unreadable_file_exception : Genode::Exception { };

	/*
	 * Result of an OpenSSL set or sign call. The library returns 0 (not a
	 * negative value) for most failures, so anything but a positive result
	 * counts as failure. Otherwise an unsigned certificate or request would
	 * be written as if all went well.
	 */
	inline bool failed(int result) { return result <= 0; }
}
