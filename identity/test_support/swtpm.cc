/*
 * Software TPM on a pseudo-terminal, for tests
 */

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <tss2/tss2_tcti_device.h>

#include "swtpm.h"

using namespace Identity_test;


// Runs a software TPM behind a pseudo-terminal and connects the test to it through ESAPI, with
// helpers for temporary directories, files and child processes. The constructor of Swtpm opens
// both ends of the terminal, and _spawn() hands the master to swtpm as an inherited descriptor,
// while clients open the slave by its path. restart() replaces only the process, so the device
// path and the state directory stay the same. An Esys_connection needs its Swtpm running for as
// long as it is used.
Temp_dir::Temp_dir()
{
	// mkdtemp() writes the final name into this array, so it cannot be a string constant.
	char templ[] = "/tmp/identity_test.XXXXXX";
	if (!mkdtemp(templ))
		throw std::runtime_error("mkdtemp failed");
	path = templ;
}


Temp_dir::~Temp_dir()
{
	// With an error code remove_all() reports failure without throwing, which a destructor must
	// not do.
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}


int Identity_test::shell(std::string const &command)
{
	int const status = std::system(command.c_str());
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


// A file that cannot be opened gives an empty string and no exception, so callers cannot tell it
// from an empty file.
std::string Identity_test::read_file(std::string const &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}


void Identity_test::write_file(std::string const &path, std::string const &content)
{
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << content;
}


std::string Identity_test::zero_padded(std::string const &content)
{
	// Rounds up to whole pages: 1 byte becomes 4096, 4096 stay 4096, 4097 become 8192, and empty
	// content stays empty.
	size_t const padded = (content.size() + 4095) / 4096 * 4096;
	return content + std::string(padded - content.size(), '\0');
}


// The kernel ties the death signal to the thread that forked, so a child made from a short-lived
// thread dies with that thread. The setting survives a normal exec and so also covers the program
// started in the child.
int Identity_test::fork_child()
{
	pid_t const parent = getpid();
	pid_t const pid    = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");

	if (pid == 0) {
		/* never outlive the test, not even a crashed one */
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		// A parent that died before the prctl() call sends no signal any more; the child then has
		// another parent and ends itself.
		if (getppid() != parent)
			_exit(1);
	}
	return pid;
}


bool Identity_test::make_tpm_ca(Swtpm const &tpm, std::string const &dir,
                                std::string const &subject, Ca_key kind)
{
	return shell(std::string(MAKE_TPM_CA_SCRIPT) + " " + tpm.tcti() + " " + dir + "/root_ca "
	             + dir + "/ca.key " + dir + "/ca.pem " + subject
	             + (kind == Ca_key::PLAIN ? " plain" : " pcr16") + " >/dev/null") == 0;
}


Swtpm::Swtpm(Startup startup)
{
	// Opened without O_CLOEXEC, unlike the slave, because swtpm inherits this descriptor across
	// the exec.
	_master = posix_openpt(O_RDWR | O_NOCTTY);
	if (_master < 0 || grantpt(_master) || unlockpt(_master))
		throw std::runtime_error("no pseudo-terminal");

	_device = ptsname(_master);

	/* the slave stays open so that the master never sees a hang-up */
	_slave = ::open(_device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	termios tio { };
	if (_slave < 0 || tcgetattr(_slave, &tio))
		throw std::runtime_error("cannot open pty slave");
	// TPM commands are binary. Outside raw mode the terminal would echo them, translate line ends
	// and act on control bytes.
	cfmakeraw(&tio);
	tcsetattr(_slave, TCSANOW, &tio);

	_spawn(startup);
}


void Swtpm::_spawn(Startup startup)
{
	std::string const fd    = std::to_string(_master);
	std::string const state = "dir=" + _state.path;
	// With startup-clear swtpm performs the TPM's startup itself; without it a client has to send
	// TPM2_Startup first.
	char const *flags = startup == Startup::DONE ? "not-need-init,startup-clear"
	                                             : "not-need-init";

	_pid = fork_child();
	if (_pid == 0) {
		execlp("swtpm", "swtpm", "chardev", "--tpm2", "--fd", fd.c_str(),
		       "--tpmstate", state.c_str(), "--flags", flags, (char *)nullptr);
		_exit(127);
	}

	/* swtpm needs a moment to set up its state before the first command */
	for (unsigned i = 0; i < 100; i++) {
		// At most 100 rounds of 10 ms, about one second. After restart() the state file is already
		// there, so one round is enough.
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (!running())
			throw std::runtime_error("swtpm did not start");
		if (std::filesystem::exists(_state.path + "/tpm2-00.permall"))
			break;
	}
}


// SIGKILL leaves the TPM no orderly shutdown, so restart() acts like a power loss. Resetting _pid
// makes a second call do nothing.
void Swtpm::_kill()
{
	if (_pid > 0) {
		kill(_pid, SIGKILL);
		// Waits until the old process is gone, so that two of them never work on the same state
		// directory.
		waitpid(_pid, nullptr, 0);
		_pid = -1;
	}
}


void Swtpm::restart(Startup startup)
{
	_kill();
	_spawn(startup);
}


bool Swtpm::running() const
{
	int status = 0;
	// waitpid() gives 0 only for a child that still runs; one that has ended is reaped by this
	// call.
	return _pid > 0 && waitpid(_pid, &status, WNOHANG) == 0;
}


Swtpm::~Swtpm()
{
	_kill();
	if (_slave >= 0)  ::close(_slave);
	if (_master >= 0) ::close(_master);
}


void Swtpm::link_into(std::string const &root) const
{
	std::filesystem::create_directories(root + "/dev");
	// create_symlink() fails on an existing name, while removing a missing one is no error.
	std::filesystem::remove(root + "/dev/tpm0");
	std::filesystem::create_symlink(_device, root + "/dev/tpm0");
}


Esys_connection::Esys_connection(Swtpm const &tpm)
{
	size_t size = 0;
	// Without a context the call only reports the size of the buffer it needs.
	if (Tss2_Tcti_Device_Init(nullptr, &size, nullptr) != TSS2_RC_SUCCESS)
		throw std::runtime_error("Tss2_Tcti_Device_Init size");

	_tcti_buffer = calloc(1, size);
	auto *tcti = (TSS2_TCTI_CONTEXT *)_tcti_buffer;
	if (Tss2_Tcti_Device_Init(tcti, &size, tpm.device().c_str()) != TSS2_RC_SUCCESS) {
		free(_tcti_buffer);
		throw std::runtime_error("Tss2_Tcti_Device_Init");
	}
	if (Esys_Initialize(&_context, tcti, nullptr) != TSS2_RC_SUCCESS) {
		Tss2_Tcti_Finalize(tcti);
		free(_tcti_buffer);
		throw std::runtime_error("Esys_Initialize");
	}
}


Esys_connection::~Esys_connection()
{
	// The ESAPI context sends through the TCTI and does not finalize one it was given, so it goes
	// first, then the TCTI, then the memory of the TCTI.
	Esys_Finalize(&_context);
	Tss2_Tcti_Finalize((TSS2_TCTI_CONTEXT *)_tcti_buffer);
	free(_tcti_buffer);
}


unsigned Esys_connection::handles(TPM2_HANDLE first)
{
	TPMS_CAPABILITY_DATA *data = nullptr;
	TSS2_RC const rc = Esys_GetCapability(_context, ESYS_TR_NONE, ESYS_TR_NONE,
	                                      ESYS_TR_NONE, TPM2_CAP_HANDLES, first,
	                                      TPM2_MAX_CAP_HANDLES, nullptr, &data);
	if (rc != TSS2_RC_SUCCESS)
		throw std::runtime_error("Esys_GetCapability handles");

	unsigned count = 0;
	/* the TPM lists handles of the asked type only; loaded sessions come as HMAC and policy handles */
	count = data->data.handles.count;
	Esys_Free(data);
	return count;
}


unsigned Esys_connection::objects_and_sessions()
{
	// One query for each range, because the top byte of the first handle selects the type the TPM
	// lists.
	return handles(TPM2_TRANSIENT_FIRST)
	     + handles(TPM2_LOADED_SESSION_FIRST)
	     + handles(TPM2_ACTIVE_SESSION_FIRST);
}
