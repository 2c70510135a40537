/*
 * Watch of a file descriptor on the entrypoint
 */

#include <platform/fd_watch.h>

using Platform::Fd_watch;


Fd_watch::Fd_watch(Genode::Entrypoint &, int fd, unsigned interest, Handler handler)
:
	_fd(fd), _handler(std::move(handler))
{
	this->interest(interest);
}


Fd_watch::~Fd_watch()
{
	if (Backend *b = current_backend()) b->unwatch_fd(_fd);
}


void Fd_watch::interest(unsigned interest)
{
	/*
	 * The back end keeps a copy of the handler, not this object, which the
	 * handler may destroy while it runs
	 */
	if (Backend *b = current_backend()) b->watch_fd(_fd, interest, _handler);
}
