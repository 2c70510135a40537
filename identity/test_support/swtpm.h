/*
 * Software TPM on a pseudo-terminal, for tests
 *
 * swtpm serves the pty's master side; the TPM is reached through the slave
 * side, linked as <root>/dev/tpm0. The TPM process is killed when the
 * fixture goes, and by the kernel when the test process dies.
 */

#pragma once

#include <string>
#include <tss2/tss2_esys.h>

namespace Identity_test {

	class Swtpm;
	class Esys_connection;

	/* fresh temporary directory, removed with its content by the destructor */
	struct Temp_dir
	{
		std::string path;

		Temp_dir();
		~Temp_dir();

		Temp_dir(Temp_dir const &) = delete;
		Temp_dir &operator = (Temp_dir const &) = delete;
	};

	/* run a shell command, return its exit status (-1 when it did not exit) */
	int shell(std::string const &command);

	std::string read_file(std::string const &path);
	void        write_file(std::string const &path, std::string const &content);

	/* report of a file: its bytes, then zeros up to the next multiple of 4096 */
	std::string zero_padded(std::string const &content);

	/*
	 * fork a child that is killed when the test process dies; returns the
	 * child's pid in the parent and 0 in the child
	 */
	int fork_child();

	/*
	 * CA key bound to PCR 16 at its current value (signs only under that
	 * policy), or a plain key of the tpm2 provider
	 */
	enum class Ca_key { PCR16_POLICY, PLAIN };

	/*
	 * intermediate CA with a P-256 key held by 'tpm': <dir>/ca.key,
	 * <dir>/ca.pem, issued by the root CA <dir>/root_ca/root.pem
	 */
	bool make_tpm_ca(Swtpm const &tpm, std::string const &dir, std::string const &subject,
	                 Ca_key = Ca_key::PCR16_POLICY);
}


class Identity_test::Swtpm
{
	public:

		enum class Startup { DONE, NEEDED };

	private:

		Temp_dir    _state { };
		int         _master = -1;
		int         _slave  = -1;
		int         _pid    = -1;
		std::string _device { };

		void _spawn(Startup);
		void _kill();

	public:

		explicit Swtpm(Startup = Startup::DONE);
		~Swtpm();

		Swtpm(Swtpm const &) = delete;
		Swtpm &operator = (Swtpm const &) = delete;

		/* host path of the pty slave */
		std::string const &device() const { return _device; }

		/* "device:<pty>" for TPM2OPENSSL_TCTI and TPM2TOOLS_TCTI */
		std::string tcti() const { return "device:" + _device; }

		/* make <root>/dev/tpm0 a link to the TPM */
		void link_into(std::string const &root) const;

		bool running() const;

		/* power cycle: a new swtpm process on the same state and device */
		void restart(Startup);
};


/* ESAPI context of the test itself on the TPM's device */
class Identity_test::Esys_connection
{
	private:

		void         *_tcti_buffer = nullptr;
		ESYS_CONTEXT *_context     = nullptr;

	public:

		explicit Esys_connection(Swtpm const &);
		~Esys_connection();

		Esys_connection(Esys_connection const &) = delete;
		Esys_connection &operator = (Esys_connection const &) = delete;

		ESYS_CONTEXT *context() { return _context; }

		/* number of handles in the TPM starting at 'first' (transient objects, sessions) */
		unsigned handles(TPM2_HANDLE first);

		/* loaded transient objects plus loaded and saved sessions */
		unsigned objects_and_sessions();
};
