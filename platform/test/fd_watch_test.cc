/*
 * Watches of file descriptors on the test back end
 */

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <gtest/gtest.h>
#include <genode/timer.h>
#include <platform/fd_watch.h>
#include <platform/test_env.h>

using Platform::Fd_watch;

namespace {

	struct Pipe
	{
		int fd[2] { -1, -1 };

		Pipe()  { EXPECT_EQ(0, ::pipe2(fd, O_NONBLOCK | O_CLOEXEC)); }
		~Pipe() { close_read(); close_write(); }

		int read_end()  const { return fd[0]; }
		int write_end() const { return fd[1]; }

		void close_read()  { if (fd[0] >= 0) ::close(fd[0]); fd[0] = -1; }
		void close_write() { if (fd[1] >= 0) ::close(fd[1]); fd[1] = -1; }

		void put(char const *text) { ASSERT_GT(::write(fd[1], text, strlen(text)), 0); }
	};
}


TEST(Fd_watch, reports_what_is_ready_while_it_stays_ready)
{
	Platform::Test::Env env;
	Pipe pipe;

	std::vector<unsigned> calls;
	std::unique_ptr<Fd_watch> watch;
	watch = std::make_unique<Fd_watch>(env.ep(), pipe.read_end(), Fd_watch::READ,
	                                   [&] (unsigned ready) {
		calls.push_back(ready);
		char c;
		if (::read(pipe.read_end(), &c, 1) == 0)   /* one byte a call */
			watch.reset();                          /* a hang-up stays */
	});

	env.run();
	EXPECT_TRUE(calls.empty()) << "nothing to read yet";

	pipe.put("abc");
	env.run();
	EXPECT_EQ(calls, (std::vector<unsigned> { Fd_watch::READ, Fd_watch::READ, Fd_watch::READ }));

	/* the writer gone: a hang-up, whatever the interest */
	calls.clear();
	pipe.close_write();
	watch->interest(0);
	env.run();
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_TRUE(calls.front() & Fd_watch::ERROR);
}


TEST(Fd_watch, interest_can_change_and_a_handler_may_end_its_watch)
{
	Platform::Test::Env env;
	Pipe pipe;

	std::unique_ptr<Fd_watch> watch;
	unsigned calls = 0, last = 0;
	watch = std::make_unique<Fd_watch>(env.ep(), pipe.write_end(), Fd_watch::READ,
	                                   [&] (unsigned ready) {
		calls++;
		last = ready;
		watch.reset();
	});

	/* a pipe's write end never becomes readable */
	env.run();
	EXPECT_EQ(calls, 0u);

	watch->interest(Fd_watch::READ | Fd_watch::WRITE);
	env.run();
	EXPECT_EQ(calls, 1u);
	EXPECT_EQ(last, unsigned(Fd_watch::WRITE));
	EXPECT_FALSE(watch);

	/* gone with its object: no call after it */
	env.run();
	EXPECT_EQ(calls, 1u);
}


TEST(Fd_watch, a_descriptor_that_stays_ready_does_not_starve_due_timers)
{
	Platform::Test::Env env;
	Pipe pipe;

	struct Tick
	{
		Timer::Connection timer;
		Genode::Signal_handler<Tick> handler;
		unsigned fired = 0;

		Tick(Genode::Env &env) : timer(env), handler(env.ep(), *this, &Tick::_handle)
		{
			timer.sigh(handler);
		}

		void _handle() { fired++; }
	} tick { env };

	/* writable all along, its handler writes nothing: stops only once the timer fired */
	unsigned calls = 0;
	std::unique_ptr<Fd_watch> watch = std::make_unique<Fd_watch>(env.ep(), pipe.write_end(),
		Fd_watch::WRITE, [&] (unsigned) { if (++calls > 1 && tick.fired) watch.reset(); });

	tick.timer.trigger_once(0);
	env.run();
	EXPECT_EQ(tick.fired, 1u);
	EXPECT_FALSE(watch);
	EXPECT_LT(calls, 10u);
}


/*
 * As with epoll, a watch is of the file: once it is closed, another file
 * under its number is not watched until the watch says its interest again
 */
TEST(Fd_watch, a_closed_descriptor_ends_its_watch_even_when_its_number_is_reused)
{
	Platform::Test::Env env;
	auto first = std::make_unique<Pipe>();
	int const number = first->read_end();

	unsigned calls = 0;
	Fd_watch watch { env.ep(), number, Fd_watch::READ, [&] (unsigned) {
		calls++;
		char c;
		(void)!::read(number, &c, 1);
	} };

	first->put("a");
	env.run();
	EXPECT_EQ(calls, 1u);

	/* closed with nothing to read: no call, not even an error */
	first->close_read();
	env.run();
	EXPECT_EQ(calls, 1u);

	/* a new pipe under the old number, with data waiting */
	Pipe second;
	ASSERT_EQ(::dup2(second.read_end(), number), number);
	second.put("b");
	env.run();
	EXPECT_EQ(calls, 1u) << "a file that was never watched";

	watch.interest(Fd_watch::READ);
	env.run();
	EXPECT_EQ(calls, 2u);

	::close(number);
}
