/*
 * Test fixture: the host context on the test back end, with the Timer
 * sessions and allocations of the plug-ins counted
 */

#pragma once

#include <gtest/gtest.h>

#include <list>
#include <string>

#include <platform/test_env.h>

#include "host.h"

namespace State_machine_test {

	struct Session_counting_backend;
	struct Signal_counter;
	struct Host_fixture;
}


/*
 * Back end in front of the test back end that counts the Timer sessions
 * opened through it and how many of them are still open
 */
struct State_machine_test::Session_counting_backend : Platform::Backend
{
	Platform::Backend &_backend;

	unsigned timers_opened = 0;
	unsigned timers_open   = 0;

	/* the timeout of the latest 'trigger_once' of any of them */
	Genode::uint64_t last_trigger_once_us = 0;

	struct Counted_timer : Platform::Timer_source
	{
		Session_counting_backend             &_owner;
		std::unique_ptr<Platform::Timer_source> _source;

		Counted_timer(Session_counting_backend &owner, std::unique_ptr<Platform::Timer_source> source)
		: _owner(owner), _source(std::move(source)) { _owner.timers_open++; }

		~Counted_timer() { _owner.timers_open--; }

		void sigh(Genode::Signal_context_capability cap) override { _source->sigh(cap); }
		void trigger_once(Genode::uint64_t us) override
		{
			_owner.last_trigger_once_us = us;
			_source->trigger_once(us);
		}

		void trigger_periodic(Genode::uint64_t us) override { _source->trigger_periodic(us); }
	};

	Session_counting_backend(Platform::Backend &backend) : _backend(backend) { }

	std::unique_ptr<Platform::Timer_source> open_timer(Genode::Env &env) override
	{
		timers_opened++;
		return std::make_unique<Counted_timer>(*this, _backend.open_timer(env));
	}

	void log(Platform::Log_level level, char const *text, Genode::size_t len) override {
		_backend.log(level, text, len); }

	std::unique_ptr<Platform::Rom_module> open_rom(Genode::Env &env, char const *label) override {
		return _backend.open_rom(env, label); }

	std::unique_ptr<Platform::Report_sink> open_report(Genode::Env &env, char const *label) override {
		return _backend.open_report(env, label); }

	Genode::uint64_t now_us() override { return _backend.now_us(); }

	void exit(int value) override { _backend.exit(value); }

	void announce(Genode::Env &env, char const *service, Genode::Root &root) override {
		_backend.announce(env, service, root); }

	using Platform::Backend::watch_fd;
	void watch_fd(int fd, unsigned interest, std::function<void(unsigned)> fn) override {
		_backend.watch_fd(fd, interest, std::move(fn)); }
	void unwatch_fd(int fd) override { _backend.unwatch_fd(fd); }

	char const *root_dir() const override { return _backend.root_dir(); }
};


/* stands for the host's signal handler of a provider's value */
struct State_machine_test::Signal_counter
{
	unsigned count = 0;

	Genode::Signal_handler<Signal_counter> handler;

	Signal_counter(Genode::Entrypoint &ep) : handler(ep, *this, &Signal_counter::_handle) { }

	void _handle() { count++; }
};


struct State_machine_test::Host_fixture : testing::Test
{
	/* objects keep their node, which points into its text: keep it longer */
	std::list<std::string> _node_texts { };

	Platform::Test::Env      env { };
	Session_counting_backend backend { env.backend() };
	Genode::Env              host_env { backend, env.ep() };
	Genode::Heap             heap { env.ram(), env.rm() };
	Counting_allocator       alloc { heap };
	Signal_counter           host_signal { env.ep() };
	Host_context             host { host_env, alloc };

	/* the host's own clock is not a plug-in session */
	unsigned const host_timers = backend.timers_opened;

	unsigned plugin_timers_opened() const { return backend.timers_opened - host_timers; }
	unsigned plugin_timers_open()   const { return backend.timers_open   - host_timers; }

	Genode::Xml_node node(std::string const &text)
	{
		_node_texts.push_back(text);
		return Genode::Xml_node(_node_texts.back().c_str(), _node_texts.back().size());
	}

	static std::string value(Provider const &p) { return std::string(p.data(), p.length()); }
};
