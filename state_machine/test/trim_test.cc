/*
 * Trim provider of sm_trim, loaded from its shared object
 */

#include "../trim/provider_trim.h"
#include "fixture.h"

using namespace State_machine_test;

namespace {

struct Trim_case
{
	char const *name;
	std::string nested;
	std::string trimmed;
};

std::ostream &operator << (std::ostream &os, Trim_case const &c) { return os << c.name; }

struct Trim_fixture : Host_fixture
{
	// Must come before 'nested': building the trim node makes the host build the bytes provider,
	// which at(0) then finds. The host owns both objects.
	Provider       &trim   = host.provider(Genode::Xml_node("<trim><bytes/></trim>"));
	Bytes_provider &nested = *host.bytes_providers.at(0);
};

struct Trim_bytes : Trim_fixture, testing::WithParamInterface<Trim_case> { };

using namespace std::string_literals;

} /* anonymous namespace */


TEST_P(Trim_bytes, removes_white_space_at_both_ends_only)
{
	Trim_case const &c = GetParam();

	nested.set(c.nested);
	// set() has only submitted a signal; the trim provider's handler runs here. The explicit
	// compute() afterwards repeats the work on the same bytes.
	env.run();
	trim.compute();

	EXPECT_EQ(value(trim), c.trimmed);

	/* a view into the nested value, never a copy */
	if (trim.length()) {
		EXPECT_GE(trim.data(), nested.data());
		EXPECT_LE(trim.data() + trim.length(), nested.data() + nested.length());
	}
}

// Space, tab, carriage return, newline and the zero byte are trimmed; the other bytes tried here
// stay. The six bytes of 'inner_zero_byte_kept' lose one at the front and two at the back, leaving
// three. Literals with zero bytes need the s suffix, or the string would end at the first zero. A
// literal is split after a hex escape so that the letters behind it are not read as further hex
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, Trim_bytes, testing::Values(
	Trim_case { "spaces_and_newline",     "  abc \n",           "abc" },
	Trim_case { "nothing_to_trim",        "abc",                "abc" },
	Trim_case { "single_byte",            "x",                  "x" },
	Trim_case { "empty",                  "",                   "" },
	Trim_case { "white_space_only",       " \t\r\n \t",         "" },
	Trim_case { "single_space",           " ",                  "" },
	Trim_case { "inner_space_kept",       "\ta b\r",            "a b" },
	Trim_case { "vertical_tab_kept",      "\x0b" "abc",         "\x0b" "abc" },
	Trim_case { "form_feed_kept",         " \x0c ",             "\x0c" },
	Trim_case { "high_bytes_kept",        " \x80" "ab\xff\n",   "\x80" "ab\xff" },
	Trim_case { "zero_bytes_at_ends",     "\0abc\0"s,           "abc" },
	Trim_case { "zero_bytes_only",        "\0\0\0"s,            "" },
	Trim_case { "inner_zero_byte_kept",   "\0a\0b \0"s,         "a\0b"s }
), [] (auto const &info) { return std::string(info.param.name); });


TEST_F(Trim_fixture, empty_until_computed_and_nested_value_watched)
{
	EXPECT_EQ(trim.length(), 0u);
	EXPECT_NE(trim.data(), nullptr);

	/* the nested provider was computed and told whom to signal */
	EXPECT_EQ(nested.computed, 1u);
	// A default-constructed capability is what _sigh holds before sigh() is called, so being
	// unequal to it shows that one was registered.
	EXPECT_FALSE(nested.signalled_to(Genode::Signal_context_capability()));
}


TEST_F(Trim_fixture, change_signalled_only_once_host_asked)
{
	/* without the host's capability the value follows, but nobody is told */
	nested.set(" one ");
	env.run();
	// set() computes the nested value without calling on_provider_update(), so this one update is
	// the trim provider's.
	EXPECT_EQ(host.provider_updates, 1u);
	EXPECT_EQ(value(trim), "one");
	EXPECT_EQ(host_signal.count, 0u);

	trim.sigh(host_signal.handler);
	nested.set(" two ");
	env.run();
	EXPECT_EQ(host.provider_updates, 2u);
	EXPECT_EQ(value(trim), "two");
	// Registering the capability does not report the earlier change: the count is 1 for ' two '
	// alone.
	EXPECT_EQ(host_signal.count, 1u);
}


TEST_F(Host_fixture, trim_nested_in_trim_passes_changes_on)
{
	Provider &outer = host.provider(Genode::Xml_node("<trim><trim><bytes/></trim></trim>"));
	outer.sigh(host_signal.handler);

	host.bytes_providers.at(0)->set("\n nested \n");
	env.run();

	EXPECT_EQ(value(outer), "nested");
	EXPECT_EQ(host_signal.count, 1u);
	// One update for each trim level, inner then outer, while the host gets a single signal, from
	// the outer provider it registered with.
	EXPECT_EQ(host.provider_updates, 2u);
}


namespace {

struct Trim_refused_case { char const *name; char const *node; bool host_error; };

std::ostream &operator << (std::ostream &os, Trim_refused_case const &c) { return os << c.name; }

struct Trim_refused : Host_fixture, testing::WithParamInterface<Trim_refused_case> { };

} /* anonymous namespace */


TEST_P(Trim_refused, with_memory_returned)
{
	Trim_refused_case const &c = GetParam();

	long const allocated = alloc.outstanding;

	auto const create = [&] { host.trim_factory().create(host, Genode::Xml_node(c.node)); };

	if (c.host_error)
		EXPECT_THROW(create(), Host_context::Unknown_node);
	else
		EXPECT_THROW(create(), State_machine::Provider_trim::Bad_sub_node_count);

	EXPECT_EQ(alloc.outstanding, allocated);
	// For 'two_sub_nodes' this requires the sub-nodes to be counted before the nested provider is
	// requested.
	EXPECT_TRUE(host.bytes_providers.empty()) << "nested provider built for a refused node";
}

INSTANTIATE_TEST_SUITE_P(Cases, Trim_refused, testing::Values(
	Trim_refused_case { "no_sub_node",       "<trim/>",                          false },
	Trim_refused_case { "two_sub_nodes",     "<trim><bytes/><bytes/></trim>",    false },
	Trim_refused_case { "host_cannot_build", "<trim><unknown/></trim>",          true  }
), [] (auto const &info) { return std::string(info.param.name); });


TEST_F(Host_fixture, provider_factories_are_one_object_each)
{
	// The plug-ins are opened with RTLD_LOCAL and the entry point is looked up through each one's
	// own handle, so equal symbol names do not clash.
	Provider_factory &trim = host.trim_factory();
	EXPECT_EQ(&trim, &host.trim_factory());

	/* same symbol name in two plug-ins, two factories */
	EXPECT_NE(static_cast<void *>(&trim), static_cast<void *>(&host.variable_factory()));
}
