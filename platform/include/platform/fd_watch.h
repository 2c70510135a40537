/*
 * Watch of a file descriptor on the entrypoint
 *
 * For descriptors that a library opens and drives itself (the sockets of
 * an HTTP transfer): it says what it waits for, the entrypoint calls back
 * with what is ready, one handler at a time like every signal. Level
 * triggered: the call repeats while the descriptor stays ready. Works on
 * both back ends.
 */
#pragma once

#include <functional>
#include <genode/component.h>
#include <platform/backend.h>

namespace Platform { class Fd_watch; }


class Platform::Fd_watch
{
	public:

		enum : unsigned { READ = FD_READ, WRITE = FD_WRITE, ERROR = FD_ERROR };

		/* called with the ready bits; errors and hang-ups always count */
		using Handler = std::function<void(unsigned ready)>;

	private:

		int const     _fd;
		Handler const _handler;

	public:

		/* 'interest' is READ, WRITE or both */
		Fd_watch(Genode::Entrypoint &, int fd, unsigned interest, Handler handler);

		/* stops watching, also from within the handler */
		~Fd_watch();

		Fd_watch(Fd_watch const &) = delete;
		Fd_watch &operator = (Fd_watch const &) = delete;

		void interest(unsigned interest);

		int fd() const { return _fd; }
};
