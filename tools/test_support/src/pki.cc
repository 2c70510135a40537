/*
 * Test PKI made with the openssl command line
 */

#include <gw_test/pki.h>
#include <gw_test/process.h>

#include <filesystem>
#include <sys/stat.h>

using namespace Gw_test;

// Drives the openssl program to make a CA and certificates signed by it, all as files in one
// directory. The constructor must create the CA's key and certificate first because _issue() signs
// with them. server() and client() differ in the subject and extensions they pass to _issue(),
// which makes a key, a request and the signed certificate in this order. A failing openssl command
// raises an exception through run_checked().
static void make_key(std::string const &path)
{
	run_checked({ "openssl", "genpkey", "-algorithm", "EC",
	              "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path });
	chmod(path.c_str(), 0600);
}


Test_pki::Test_pki(std::string const &dir, std::string const &ca_name)
: _dir(dir)
{
	std::filesystem::create_directories(_dir);

	_ca = { _dir + "/ca.crt", _dir + "/ca.key" };
	make_key(_ca.key);
	// With -x509 the request becomes a self-signed certificate in one step. CA:TRUE and
	// keyCertSign are what lets verifiers accept it as an issuer.
	run_checked({ "openssl", "req", "-x509", "-new", "-key", _ca.key,
	              "-out", _ca.cert, "-days", "2", "-subj", "/CN=" + ca_name,
	              "-addext", "basicConstraints=critical,CA:TRUE",
	              "-addext", "keyUsage=critical,keyCertSign,cRLSign" });
}


Test_pki::Files Test_pki::_issue(std::string const &name, std::string const &common_name,
                                 std::string const &extensions)
{
	// The name must be unique within the directory: a repeated name overwrites the earlier files,
	// and "ca" would overwrite the CA itself.
	Files const files { _dir + "/" + name + ".crt", _dir + "/" + name + ".key" };
	std::string const csr = _dir + "/" + name + ".csr";
	std::string const ext = _dir + "/" + name + ".ext";

	make_key(files.key);
	run_checked({ "openssl", "req", "-new", "-key", files.key, "-out", csr,
	              "-subj", "/CN=" + common_name });
	// Extensions are passed in a file at signing time, as the request carries none.
	write_file(ext, extensions);
	// The serial counts up from 1, so certificates of one CA instance differ in it.
	run_checked({ "openssl", "x509", "-req", "-in", csr, "-CA", _ca.cert,
	              "-CAkey", _ca.key, "-set_serial", std::to_string(_serial++),
	              "-days", "2", "-extfile", ext, "-out", files.cert });
	return files;
}


Test_pki::Files Test_pki::server(std::string const &name,
                                 std::vector<std::string> const &dns_names,
                                 std::vector<std::string> const &ip_addresses)
{
	std::string san;
	for (std::string const &d : dns_names)    san += (san.empty() ? "" : ",") + ("DNS:" + d);
	for (std::string const &i : ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + i);

	std::string ext = "basicConstraints=CA:FALSE\n"
	                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
	                  "extendedKeyUsage=serverAuth\n";
	if (!san.empty())
		ext += "subjectAltName=" + san + "\n";

	// The CN is the first DNS name, else the first IP address, else the base name of the files.
	std::string const cn = !dns_names.empty()    ? dns_names.front()
	                     : !ip_addresses.empty() ? ip_addresses.front() : name;
	return _issue(name, cn, ext);
}


Test_pki::Files Test_pki::client(std::string const &name, std::string const &common_name)
{
	return _issue(name, common_name,
	              "basicConstraints=CA:FALSE\n"
	              "keyUsage=critical,digitalSignature\n"
	              "extendedKeyUsage=clientAuth\n");
}


std::string Test_pki::ca_directory(std::string const &name) const
{
	std::string const dir = _dir + "/" + name;
	std::filesystem::create_directories(dir);
	std::filesystem::copy_file(_ca.cert, dir + "/ca.pem",
	                           std::filesystem::copy_options::overwrite_existing);
	// OpenSSL looks up a CA in a directory by a file name derived from the subject hash, so ca.pem
	// alone would not be found.
	run_checked({ "openssl", "rehash", dir });
	return dir;
}
