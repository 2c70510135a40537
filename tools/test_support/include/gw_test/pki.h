/*
 * Test PKI made at test time with the openssl command line
 *
 * A fresh CA per instance, so no secret is ever committed and tests that need
 * an untrusted CA simply make a second instance.
 */

#pragma once

#include <string>
#include <vector>

namespace Gw_test { class Test_pki; }

class Gw_test::Test_pki
{
	public:

		struct Files
		{
			std::string cert;  /* PEM certificate */
			std::string key;   /* PEM private key, mode 0600 */
		};

	private:

		std::string _dir;
		Files       _ca;
		unsigned    _serial = 1;

		Files _issue(std::string const &name, std::string const &common_name,
		             std::string const &extensions);

	public:

		/**
		 * Create the CA (EC P-256, valid for two days) in 'dir'
		 *
		 * \throw std::runtime_error  openssl failed
		 */
		Test_pki(std::string const &dir, std::string const &ca_name = "Gateway Test CA");

		Files const &ca() const { return _ca; }
		std::string const &dir() const { return _dir; }

		/**
		 * Issue a TLS server certificate
		 *
		 * \param name         base name of the files in the PKI directory
		 * \param dns_names    DNS subjectAltNames
		 * \param ip_addresses IP subjectAltNames (e.g. "127.0.0.7")
		 */
		Files server(std::string const &name,
		             std::vector<std::string> const &dns_names,
		             std::vector<std::string> const &ip_addresses);

		/**
		 * Issue a TLS client certificate with the given subject CN
		 */
		Files client(std::string const &name, std::string const &common_name);

		/**
		 * Create a CA directory as OpenSSL's CA path expects it
		 *
		 * The directory holds the CA certificate and its subject-hash links
		 * (made by 'openssl rehash').
		 *
		 * \return path of the directory
		 */
		std::string ca_directory(std::string const &name = "ca_dir") const;
};
