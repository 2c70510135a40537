/*
 * Certificate request
 */

#include <identity/csr.h>

using namespace Identity;


Csr::Csr(Keypair_base &keypair, char const *common_name)
{
	if (!_req)
		throw Csr_exception();

	X509_NAME *name = X509_NAME_new();
	if (!name) {
		X509_REQ_free(_req);
		throw Csr_exception();
	}

	/* a text the library refuses (an empty one) leaves the subject empty */
	(void)X509_NAME_add_entry_by_txt(name, "commonName", MBSTRING_ASC,
	                                 (unsigned char const *)common_name, -1, -1, 0);
	(void)X509_REQ_set_subject_name(_req, name);
	X509_NAME_free(name);

	if (failed(X509_REQ_set_pubkey(_req, keypair.pkey()))
	 || failed(X509_REQ_sign(_req, keypair.pkey(), EVP_sha256()))) {
		X509_REQ_free(_req);
		throw Csr_exception();
	}
}
