/*
 * Entry of the software identity generator
 */

#include "main.h"

#include <platform/help.h>

// Constructed with the other namespace-scope objects, before construct() runs. The attribute and
// report names are repeated by hand from Main and Certificate_reporter, so a rename there must be
// made here too.
static Platform::Help const help {
	"soft_identity: keeps the device identity (a software key, a self-issued\n"
	"certificate, its thumbprint), makes one when a file is missing, publishes\n"
	"it and ends.\n"
	"\n"
	"Reads ROMs:\n"
	"  config            read once at start (attributes below)\n"
	"config attributes:\n"
	"  private_key       file of the private key (PEM, mode 0600)\n"
	"  certificate       file of the certificate (PEM)\n"
	"  identity          file of the thumbprint (the registration ID)\n"
	"  common_name       common name of the certificate\n"
	"Writes reports:\n"
	"  report            <certificate fingerprint=\"...\"/>\n"
	"  certificate, private_key, identity   the bytes of the three files\n"
	"Files (under its root): the three files the configuration names.\n"
	"Exit status: 0 when the identity is in place, 1 on failure.\n"
};

void Libc::Component::construct(Libc::Env &env)
{
	// Static, so Main outlives the return from construct(). Its constructor does the whole job, up
	// to the exit request.
	static Soft_identity::Main main(env);
}
