/*
 * A TPM-held key as its PEM file stores it
 *
 * TPMKey ::= SEQUENCE { type OBJECT IDENTIFIER, tagged optional fields
 * (emptyAuth [0], ...), parent INTEGER, pubkey OCTET STRING, privkey OCTET
 * STRING }, the two blobs in the TPM's own marshalling.
 */

#include <cstring>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <tss2/tss2_mu.h>

#include <identity/bio.h>

#include "tpm_key.h"

using namespace Tpm_identity;


namespace {

	/* a key loadable under its parent */
	constexpr char const *LOADABLE_KEY_OID = "2.23.133.10.1.3";

	struct Pem_data
	{
		unsigned char *data = nullptr;
		long           length = 0;

		explicit Pem_data(char const *path)
		{
			Identity::Bio bio(path, Identity::Bio::READ);
			char *name = nullptr, *header = nullptr;
			if (PEM_read_bio(bio.bio(), &name, &header, &data, &length) > 0
			 && strcmp(name, "TSS2 PRIVATE KEY") != 0) {
				OPENSSL_free(data);
				data = nullptr;
			}
			OPENSSL_free(name);
			OPENSSL_free(header);
		}

		~Pem_data() { OPENSSL_free(data); }
	};

	struct Sequence
	{
		STACK_OF(ASN1_TYPE) *items;

		Sequence(unsigned char const *der, long length)
		: items(d2i_ASN1_SEQUENCE_ANY(nullptr, &der, length)) { }

		~Sequence() { sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free); }
	};

	bool is_loadable_key(ASN1_TYPE const *type)
	{
		char text[32] { };
		return type->type == V_ASN1_OBJECT
		    && OBJ_obj2txt(text, sizeof(text), type->value.object, 1) > 0
		    && strcmp(text, LOADABLE_KEY_OID) == 0;
	}

	template <typename T, typename FN>
	bool unmarshal(ASN1_OCTET_STRING const *blob, T &out, FN const &fn)
	{
		size_t offset = 0;
		size_t const length = (size_t)ASN1_STRING_length(blob);
		return fn(ASN1_STRING_get0_data(blob), length, &offset, &out) == TSS2_RC_SUCCESS
		    && offset == length;
	}

	bool parse(Sequence const &sequence, Tpm_key &key)
	{
		int const count = sequence.items ? sk_ASN1_TYPE_num(sequence.items) : 0;
		if (count < 4 || !is_loadable_key(sk_ASN1_TYPE_value(sequence.items, 0)))
			return false;

		/* parent and blobs are the last three items, after the tagged ones */
		ASN1_TYPE const *parent  = sk_ASN1_TYPE_value(sequence.items, count - 3);
		ASN1_TYPE const *public_ = sk_ASN1_TYPE_value(sequence.items, count - 2);
		ASN1_TYPE const *private_= sk_ASN1_TYPE_value(sequence.items, count - 1);
		if (parent->type != V_ASN1_INTEGER || public_->type != V_ASN1_OCTET_STRING
		 || private_->type != V_ASN1_OCTET_STRING)
			return false;

		uint64_t handle = 0;
		if (!ASN1_INTEGER_get_uint64(&handle, parent->value.integer) || handle > UINT32_MAX)
			return false;
		key.parent = (TPM2_HANDLE)handle;

		return unmarshal(public_->value.octet_string, key.public_,
		                 Tss2_MU_TPM2B_PUBLIC_Unmarshal)
		    && unmarshal(private_->value.octet_string, key.private_,
		                 Tss2_MU_TPM2B_PRIVATE_Unmarshal);
	}
}


Tpm_key::Tpm_key(char const *path)
{
	Pem_data const pem(path);
	parsed = pem.data && parse(Sequence(pem.data, pem.length), *this);
}
