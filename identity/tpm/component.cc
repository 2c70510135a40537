/*
 * Entry of the TPM identity generator
 */

#include "main.h"

#include <platform/help.h>

// Holds the help text of the identity generator and constructs its Main object. The constructor of
// Main already makes the first attempt at an identity; while the value is missing, construct()
// returns and further attempts come from the signal handler of the identity ROM.
static Platform::Help const help {
	"tpm_identity: waits for its identity ROM, then makes a device key and has\n"
	"the intermediate CA whose key the TPM holds issue its certificate;\n"
	"publishes the files and ends.\n"
	"\n"
	"Reads ROMs:\n"
	"  config            read once at start (attributes below)\n"
	"  identity          <... value=\"...\"/>: common name, watched for changes\n"
	"config attributes:\n"
	"  intermediate_ca_private_key   PEM file of the CA key held by the TPM; a key\n"
	"                    bound to PCR 16 (under a persistent parent) signs under\n"
	"                    that policy, logged as \"Policy: <digest>\"\n"
	"  intermediate_ca_certificate   PEM file of the CA certificate\n"
	"  private_key       output: the device private key (mode 0600)\n"
	"  certificate       output: device certificate followed by the CA certificate\n"
	"  identity          output: the identity value and a zero byte\n"
	"Writes reports:\n"
	"  certificate, private_key, identity   the bytes of the three output files\n"
	"Files (under its root): the files above; the TPM at /dev/tpm0.\n"
	"Exit status: 0 when the identity is issued, 1 on failure.\n"
};

void Libc::Component::construct(Libc::Env &env)
{
	// Static, so that the object and its signal handler outlive this function; a local one would
	// be gone before a changed identity ROM is signalled.
	static Tpm_identity::Main main(env);
}
