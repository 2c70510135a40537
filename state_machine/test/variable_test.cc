/*
 * Get-variable provider of sm_variable, loaded from its shared object
 */

#include "fixture.h"

using namespace State_machine_test;

namespace {

// Checks the get-variable provider against a real host object, which builds it from XML text,
// alone or nested in a trim provider. Tests set host variables before or after creating the
// provider, since both orders matter. They then either call compute() directly or let env.run()
// deliver the pending signals, and look at the value, at host.provider_updates and at the signals
// counted by host_signal.
struct Variable_fixture : Host_fixture
{
	Provider &provider(std::string const &text) { return host.provider(node(text)); }
};

} /* anonymous namespace */


TEST_F(Variable_fixture, current_text_of_variable)
{
	host.set_variable("mode", "auto");
	Provider &p = provider(R"(<get_variable name="mode"/>)");

	/* nothing is computed at construction */
	EXPECT_EQ(p.length(), 0u);

	p.compute();
	EXPECT_EQ(value(p), "auto");

	/* no copy: the host's text itself */
	EXPECT_EQ(p.data(), host.variable("mode").string());
}


TEST_F(Variable_fixture, unset_variable_is_empty)
{
	Provider &p = provider(R"(<get_variable name="never_set"/>)");
	p.compute();

	EXPECT_EQ(p.length(), 0u);
	// Callers may use data() without a null check even if the variable has no text.
	EXPECT_NE(p.data(), nullptr);
}


TEST_F(Variable_fixture, long_name_cut_to_63_characters)
{
	// Of the 70 characters 63 are kept. The host knows the variable only by the cut name, so
	// "found" can appear only if the provider cuts its name in the same way.
	std::string const name(70, 'n');
	std::string const cut = name.substr(0, 63);

	host.set_variable(cut.c_str(), "found");
	Provider &p = provider("<get_variable name=\"" + name + "\"/>");

	// The constructor registers the handler, so the watcher exists before the first compute().
	EXPECT_EQ(host.watchers(cut.c_str()), 1u);

	p.compute();
	EXPECT_EQ(value(p), "found");
}


TEST_F(Variable_fixture, longest_value_has_255_bytes)
{
	std::string const text(300, 'v');
	host.set_variable("long", text.c_str());

	// The provider takes strlen() of the text it is given and cuts nothing itself, so the limit of
	// 255 bytes lies in what the host hands out.
	Provider &p = provider(R"(<get_variable name="long"/>)");
	p.compute();

	EXPECT_EQ(value(p), text.substr(0, 255));
}


TEST_F(Variable_fixture, absent_name_is_empty_name)
{
	host.set_variable("", "anonymous");
	Provider &p = provider("<get_variable/>");

	EXPECT_EQ(host.watchers(""), 1u);

	p.compute();
	EXPECT_EQ(value(p), "anonymous");
}


TEST_F(Variable_fixture, change_signalled_only_once_host_asked)
{
	Provider &p = provider(R"(<get_variable name="mode"/>)");

	/* recomputed before 'sigh', but nobody is told */
	host.set_variable("mode", "manual");
	// No compute() here: the provider's own handler runs within env.run() and brings the value up
	// to date.
	env.run();
	EXPECT_EQ(host.provider_updates, 1u);
	EXPECT_EQ(value(p), "manual");
	EXPECT_EQ(host_signal.count, 0u);

	p.sigh(host_signal.handler);
	host.set_variable("mode", "off");
	env.run();
	EXPECT_EQ(host.provider_updates, 2u);
	EXPECT_EQ(value(p), "off");
	EXPECT_EQ(host_signal.count, 1u);

	/* changes of other variables are not this provider's */
	host.set_variable("other", "x");
	env.run();
	EXPECT_EQ(host_signal.count, 1u);

	/* back to unset text: empty again */
	host.set_variable("mode", "");
	env.run();
	EXPECT_EQ(p.length(), 0u);
	EXPECT_EQ(host_signal.count, 2u);
}


TEST_F(Variable_fixture, sigh_replaces_earlier_capability)
{
	Signal_counter earlier { env.ep() };

	Provider &p = provider(R"(<get_variable name="mode"/>)");
	p.sigh(earlier.handler);
	p.sigh(host_signal.handler);

	host.set_variable("mode", "on");
	env.run();

	EXPECT_EQ(earlier.count, 0u);
	EXPECT_EQ(host_signal.count, 1u);
}


TEST_F(Variable_fixture, change_after_destruction_reaches_nobody)
{
	Provider &p = provider(R"(<get_variable name="mode"/>)");
	p.sigh(host_signal.handler);
	host.destroy(p);

	/* the host still holds the capability of the dissolved handler */
	host.set_variable("mode", "late");
	env.run();

	// Neither the destroyed provider nor its former listener may be reached by the late change.
	EXPECT_EQ(host.provider_updates, 0u);
	EXPECT_EQ(host_signal.count, 0u);
}


TEST_F(Variable_fixture, trim_of_variable)
{
	host.set_variable("raw", "  padded\n");
	// The variable must be set before this line, because the trim provider computes its nested
	// provider in its constructor and its own compute() only reads that result. Of the 9 bytes,
	// two leading spaces and the newline go, which leaves 6.
	Provider &p = provider(R"(<trim><get_variable name="raw"/></trim>)");
	p.compute();

	EXPECT_EQ(value(p), "padded");
}
