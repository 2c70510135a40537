/*
 * Reservation of a free loopback address
 */

#include <gw_test/loopback.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static bool port_free(std::string const &address, uint16_t port)
{
	int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;

	int one = 1;
	// Connections of an earlier peer lingering in TIME_WAIT do not make the port look taken,
	// whereas a listening socket still does.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

	sockaddr_in addr { };
	addr.sin_family = AF_INET;
	addr.sin_port   = htons(port);
	inet_pton(AF_INET, address.c_str(), &addr.sin_addr);

	bool const ok = bind(fd, (sockaddr *)&addr, sizeof(addr)) == 0;
	close(fd);
	return ok;
}


Gw_test::Loopback_address::Loopback_address(uint16_t port)
{
	/* shared by all test processes of the machine, whoever runs them */
	std::string const lock_dir = "/tmp/gw_test_loopback";
	mkdir(lock_dir.c_str(), 01777);

	/* start at a random address so parallel tests rarely contend */
	std::random_device rd;
	unsigned const first = rd() % 253;

	for (unsigned i = 0; i < 253; i++) {
		// The sum wraps within 253 addresses: first = 252 gives 254 for i = 0 and 2 for i = 1.
		std::string const address = "127.0.0." + std::to_string(2 + (first + i) % 253);
		std::string const lock    = lock_dir + "/" + address + "." + std::to_string(port);

		// Without O_CLOEXEC a started broker would inherit the descriptor and hold the lock beyond
		// the reservation.
		int const fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
		if (fd < 0)
			continue;

		if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
			close(fd);
			continue;
		}
		if (!port_free(address, port)) {
			close(fd);
			continue;
		}
		_address = address;
		_lock_fd = fd;
		return;
	}
	throw std::runtime_error("no free loopback address for port " + std::to_string(port));
}


Gw_test::Loopback_address::~Loopback_address()
{
	if (_lock_fd >= 0)
		close(_lock_fd);
}
