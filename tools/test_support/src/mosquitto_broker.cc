/*
 * Mosquitto broker as a child process of the test
 */

#include <gw_test/mosquitto_broker.h>
#include <gw_test/process.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Gw_test;

// Runs mosquitto as a child process: the constructor writes the configuration, and start() forks,
// executes the binary and polls until the port accepts a connection. The state is kept in _pid,
// which is positive while there is a child to reap. The code that reaps the child resets it to -1,
// so that no later signal hits a reused process ID. Configuration, log and saved sessions stay in
// the directory across stop(), which lets start() resume with them.
static char const *mosquitto_binary = "/usr/sbin/mosquitto";


void Mosquitto_broker::_write_config() const
{
	std::string conf;
	conf += "per_listener_settings false\n";
	// Clients need no user name, as require_certificate below already demands a certificate signed
	// by the CA in cafile.
	conf += "allow_anonymous true\n";
	conf += "listener " + std::to_string(_config.port) + " " + _config.address + "\n";
	conf += "cafile " + _config.cafile + "\n";
	conf += "certfile " + _config.certfile + "\n";
	conf += "keyfile " + _config.keyfile + "\n";
	conf += "require_certificate true\n";
	conf += "tls_version tlsv1.2\n";
	// The child's stderr is redirected to the log file by start(), which is where log() reads it.
	conf += "log_dest stderr\n";
	conf += "log_type all\n";
	conf += "connection_messages true\n";

	/* as root, mosquitto drops to its own user and cannot read 0600 keys */
	if (geteuid() == 0)
		conf += "user root\n";

	if (_config.persistence) {
		conf += "persistence true\n";
		conf += "persistence_location " + _config.dir + "/\n";
		// With 0 there is no periodic saving, so sessions reach the disk when the broker exits in
		// an orderly way, as in stop(), but not when it is killed.
		conf += "autosave_interval 0\n";
	} else {
		conf += "persistence false\n";
	}
	conf += _config.extra;
	if (!_config.extra.empty() && _config.extra.back() != '\n')
		conf += "\n";

	write_file(_conf_path(), conf);
}


bool Mosquitto_broker::_accepts_connections() const
{
	int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;

	sockaddr_in addr { };
	addr.sin_family = AF_INET;
	addr.sin_port   = htons(_config.port);
	inet_pton(AF_INET, _config.address.c_str(), &addr.sin_addr);

	// A completed TCP connect shows that the broker listens. No TLS handshake is attempted, so no
	// client certificate is needed here.
	bool const ok = connect(fd, (sockaddr *)&addr, sizeof(addr)) == 0;
	close(fd);
	return ok;
}


Mosquitto_broker::Mosquitto_broker(Config const &config)
: _config(config)
{
	std::filesystem::create_directories(_config.dir);
	_write_config();
	start();
}


Mosquitto_broker::~Mosquitto_broker()
{
	if (_pid > 0) {
		// SIGKILL cannot be delayed by the broker, so the blocking wait below ends soon. The wait
		// also removes the zombie and is repeated if a signal interrupts it.
		kill(_pid, SIGKILL);
		while (waitpid(_pid, nullptr, 0) < 0 && errno == EINTR) { }
		_pid = -1;
	}
}


void Mosquitto_broker::start()
{
	if (_pid > 0)
		return;

	std::string const conf = _conf_path();
	std::string const log  = _config.dir + "/mosquitto.log";
	char const *argv[] = { mosquitto_binary, "-c", conf.c_str(), nullptr };

	// Taken before the fork for the child's check below. If the test dies before prctl() takes
	// effect, no death signal follows, but getppid() then no longer returns this value.
	pid_t const parent = getpid();
	pid_t const pid = fork();
	if (pid < 0)
		throw std::runtime_error(std::string("fork: ") + strerror(errno));

	if (pid == 0) {
		/* never outlive the test, even when it crashes */
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent) _exit(1);

		int const null_fd = open("/dev/null", O_RDONLY);
		// Appending keeps the output of earlier runs, so log() covers restarts too.
		int const log_fd  = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
		if (null_fd >= 0) dup2(null_fd, 0);
		if (log_fd >= 0) { dup2(log_fd, 1); dup2(log_fd, 2); }
		execv(argv[0], const_cast<char **>(argv));
		// Reached only if execv() failed. _exit() skips the exit handlers and stream buffers
		// copied from the test, and the parent notices the exit in its polling loop.
		_exit(127);
	}
	_pid = pid;

	auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (std::chrono::steady_clock::now() < deadline) {

		int status = 0;
		// Checked before connecting, so that a broker that rejects its configuration is reported
		// at once with its log instead of after 10 s.
		if (waitpid(_pid, &status, WNOHANG) == _pid) {
			_pid = -1;
			throw std::runtime_error("mosquitto exited at start:\n" + this->log());
		}
		if (_accepts_connections())
			return;

		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	kill(_pid, SIGKILL);
	waitpid(_pid, nullptr, 0);
	_pid = -1;
	throw std::runtime_error("mosquitto did not accept connections:\n" + this->log());
}


void Mosquitto_broker::stop()
{
	if (_pid <= 0)
		return;

	kill(_pid, SIGTERM);

	auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (std::chrono::steady_clock::now() < deadline) {
		if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
			_pid = -1;
			return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	// Past the deadline the broker is killed before it finished its orderly exit, so its latest
	// sessions may not be saved.
	kill(_pid, SIGKILL);
	waitpid(_pid, nullptr, 0);
	_pid = -1;
}


void Mosquitto_broker::forget_sessions()
{
	if (running())
		throw std::logic_error("a running broker keeps its sessions in memory");

	// A missing file is no error, so this also works if the broker never saved anything.
	std::filesystem::remove(_config.dir + "/mosquitto.db");
}


std::string Mosquitto_broker::log() const
{
	return read_file(_config.dir + "/mosquitto.log");
}
