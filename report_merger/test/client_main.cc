/*
 * Test client: reports its 'content' ROM under the label of its config
 */

#include <genode/component.h>
#include <genode/log.h>
#include <genode/reporter.h>
#include <genode/rom.h>
#include <genode/signal.h>

namespace Report_test_client { struct Main; }


// Forwards the content ROM as a report, once at start and again on each change signal. The members
// build on each other in declaration order: the label is read from the config and then names the
// reporter.
struct Report_test_client::Main
{
	using Label = Genode::String<160>;

	Genode::Env &_env;

	Genode::Attached_rom_dataspace _config  { _env, "config" };
	Genode::Attached_rom_dataspace _content { _env, "content" };

	Label const _label = _config.xml().attribute_value("report", Label("state"));

	Genode::Expanding_reporter _reporter { _env, "state", _label.string() };

	Genode::Signal_handler<Main> _content_handler { _env.ep(), *this, &Main::_handle_content };

	void _handle_content()
	{
		_content.update();
		// Without valid content nothing is sent, so the previous report stands.
		if (!_content.valid()) return;
		_reporter.generate(_content.xml());
		Genode::log("reported ", _content.size(), " bytes");
	}

	Main(Genode::Env &env) : _env(env)
	{
		// Registered before the first read, so that a change in between still raises a signal.
		_content.sigh(_content_handler);
		_handle_content();
	}
};


void Component::construct(Genode::Env &env)
{
	static Report_test_client::Main main(env);
}
