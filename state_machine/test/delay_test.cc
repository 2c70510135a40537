/*
 * Delay action of sm_delay, loaded from its shared object
 */

#include "../delay/action_delay.h"
#include "fixture.h"

using namespace State_machine_test;

namespace {

// One scripted operation of a timing case. 'state' is read for STATE and 'ms' for ADVANCE_MS
// alone; the defaults let the helpers below leave out what their kind does not use.
struct Step
{
	enum Kind { PERFORM, STATE, ADVANCE_MS } kind;

	char const      *state = "";
	Genode::uint64_t ms    = 0;
};

Step perform()                  { return { Step::PERFORM }; }
Step state(char const *s)       { return { Step::STATE, s }; }
Step advance(Genode::uint64_t ms) { return { Step::ADVANCE_MS, "", ms }; }

struct Timing_case
{
	char const                   *name;
	char const                   *node;
	std::vector<Step>             steps;
	// Readings of the host's clock, one per run in order. An empty list states that the nested
	// action must not run at all.
	std::vector<Genode::uint64_t> runs_ms;   /* virtual times of the nested runs */
};

std::ostream &operator << (std::ostream &os, Timing_case const &c) { return os << c.name; }

struct Delay_timing : Host_fixture, testing::WithParamInterface<Timing_case> { };

} /* anonymous namespace */


TEST_P(Delay_timing, runs_nested_action_when_state_unchanged)
{
	Timing_case const &c = GetParam();

	host.enter_state("idle");
	Action &delay = host.action(Genode::Xml_node(c.node));
	env.run();

	for (Step const &step : c.steps) {
		switch (step.kind) {
		case Step::PERFORM:    delay.perform();          break;
		case Step::STATE:      host.enter_state(step.state); break;
		case Step::ADVANCE_MS: env.advance_ms(step.ms);  break;
		}
		// Delivers the signals of this step before the next one starts. In 'changed', the delay
		// expires at 50 + 50 = 100 ms and finds 'busy' instead of the 'idle' that perform() saw,
		// so nothing runs.
		env.run();
	}

	/* one-shot: nothing more happens later */
	env.advance_ms(10'000);
	env.run();

	// Fatal on a mismatch, because the next line indexes the vector. The count is 1 even for
	// 'never_performed': the nested action is built along with the delay, not when it fires.
	ASSERT_EQ(host.count_actions.size(), 1u);
	EXPECT_EQ(host.count_actions[0]->runs_ms, c.runs_ms);
}

// 'second_perform_restarts' performs at 0 and again at 60 ms: the first deadline, 100, passes
// without a run, 159 is one short, and the run comes at 60 + 100 = 160.
INSTANTIATE_TEST_SUITE_P(Cases, Delay_timing, testing::Values(
	Timing_case { "unchanged", R"(<delay delay_ms="100"><count/></delay>)",
	              { perform(), advance(99), advance(1) }, { 100 } },
	Timing_case { "changed", R"(<delay delay_ms="100"><count/></delay>)",
	              { perform(), advance(50), state("busy"), advance(50) }, { } },
	Timing_case { "changed_and_back", R"(<delay delay_ms="100"><count/></delay>)",
	              { perform(), state("busy"), advance(50), state("idle"), advance(50) }, { 100 } },
	Timing_case { "never_performed", R"(<delay delay_ms="100"><count/></delay>)",
	              { advance(200) }, { } },
	/* the second call counts, with the state it saw */
	Timing_case { "second_perform_restarts", R"(<delay delay_ms="100"><count/></delay>)",
	              { perform(), advance(60), state("busy"), perform(), advance(40), advance(59),
	                advance(1) }, { 160 } },
	Timing_case { "second_perform_state_differs_at_fire", R"(<delay delay_ms="100"><count/></delay>)",
	              { perform(), advance(60), state("busy"), perform(), state("idle"), advance(100) }, { } },
	Timing_case { "zero_delay", R"(<delay delay_ms="0"><count/></delay>)",
	              { advance(5), perform(), advance(0) }, { 5 } },
	Timing_case { "unparsable_delay_is_zero", R"(<delay delay_ms="soon"><count/></delay>)",
	              { perform(), advance(0) }, { 0 } },
	Timing_case { "performed_again_after_run", R"(<delay delay_ms="10"><count/></delay>)",
	              { perform(), advance(10), perform(), advance(10) }, { 10, 20 } }
), [] (auto const &info) { return std::string(info.param.name); });


TEST_F(Host_fixture, delay_nested_in_delay)
{
	Action &outer = host.action(Genode::Xml_node(
		R"(<delay delay_ms="10"><delay delay_ms="20"><count/></delay></delay>)"));

	outer.perform();
	// The inner delay starts when the outer one expires at 10 ms, so the run is due at 10 + 20 =
	// 30 ms and 29 is one short.
	env.advance_ms(29); env.run();
	EXPECT_TRUE(host.count_actions[0]->runs_ms.empty());

	env.advance_ms(1); env.run();
	EXPECT_EQ(host.count_actions[0]->runs_ms, std::vector<Genode::uint64_t> { 30 });
	EXPECT_EQ(plugin_timers_opened(), 2u);
}


namespace {

struct Refused_case
{
	char const *name;
	char const *node;
	enum Error { ATTR_MISSING, SUB_NODE_COUNT, HOST_ERROR } error;
};

std::ostream &operator << (std::ostream &os, Refused_case const &c) { return os << c.name; }

struct Delay_refused : Host_fixture, testing::WithParamInterface<Refused_case> { };

} /* anonymous namespace */


TEST_P(Delay_refused, before_any_session_and_with_memory_returned)
{
	Refused_case const &c = GetParam();

	long const allocated = alloc.outstanding;

	auto const create = [&] { host.delay_factory().create(host, Genode::Xml_node(c.node)); };

	// EXPECT_THROW needs the exception type at compile time, so the table carries an enum value
	// that is mapped to a type here.
	switch (c.error) {
	case Refused_case::ATTR_MISSING:
		EXPECT_THROW(create(), State_machine::Action_delay::Delay_attr_missing); break;
	case Refused_case::SUB_NODE_COUNT:
		EXPECT_THROW(create(), State_machine::Action_delay::Bad_sub_node_count); break;
	case Refused_case::HOST_ERROR:
		EXPECT_THROW(create(), Host_context::Unknown_node); break;
	}

	// Counts sessions ever opened, so one opened and closed again on the error path would fail
	// too. For 'host_cannot_build' this requires the nested action to be requested before the
	// timer session.
	EXPECT_EQ(plugin_timers_opened(), 0u);
	EXPECT_EQ(alloc.outstanding, allocated);
	EXPECT_TRUE(host.count_actions.empty()) << "nested action built for a refused node";
}

// 'no_delay_ms_empty' lacks both the attribute and the sub-node and expects ATTR_MISSING, which
// fixes the order of the two checks.
INSTANTIATE_TEST_SUITE_P(Cases, Delay_refused, testing::Values(
	Refused_case { "no_delay_ms",        R"(<delay><count/></delay>)",                     Refused_case::ATTR_MISSING },
	Refused_case { "no_delay_ms_empty",  R"(<delay/>)",                                    Refused_case::ATTR_MISSING },
	Refused_case { "no_sub_node",        R"(<delay delay_ms="10"/>)",                      Refused_case::SUB_NODE_COUNT },
	Refused_case { "two_sub_nodes",      R"(<delay delay_ms="10"><count/><count/></delay>)", Refused_case::SUB_NODE_COUNT },
	Refused_case { "host_cannot_build",  R"(<delay delay_ms="10"><unknown/></delay>)",       Refused_case::HOST_ERROR }
), [] (auto const &info) { return std::string(info.param.name); });


// 2^64 - 1 divided by 1000 is 18446744073709551, the largest millisecond value whose product still
// fits; one more must give the maximum instead.
TEST_F(Host_fixture, delay_beyond_timer_range_waits_longest)
{
	struct Case { char const *delay_ms; Genode::uint64_t us; };
	Case const cases[] = {
		{ "250",                  250'000 },
		{ "18446744073709551",    18446744073709551000ull },
		/* times 1000 this would wrap to 384 us */
		{ "18446744073709552",    ~Genode::uint64_t(0) },
		{ "18446744073709551615", ~Genode::uint64_t(0) },
	};
	for (Case const &c : cases) {
		// The text is a temporary, so node() stores it in the fixture, where it outlives the
		// objects that point into it.
		Action &delay = host.action(node(std::string("<delay delay_ms=\"") + c.delay_ms + "\"><count/></delay>"));
		delay.perform();
		EXPECT_EQ(backend.last_trigger_once_us, c.us) << c.delay_ms;
		host.destroy(delay);
	}
}


TEST_F(Host_fixture, delay_factory_is_one_object)
{
	Action_factory &first = host.delay_factory();
	EXPECT_EQ(&first, &host.delay_factory());
}


TEST_F(Host_fixture, delay_destroyed_while_armed_closes_session_and_runs_nothing)
{
	Action &delay = host.action(Genode::Xml_node(R"(<delay delay_ms="10"><count/></delay>)"));
	EXPECT_EQ(plugin_timers_open(), 1u);

	delay.perform();
	// Destroys the delay alone. The nested action belongs to the host, so count_actions[0] can
	// still be read at the end.
	host.destroy(delay);
	EXPECT_EQ(plugin_timers_open(), 0u);

	env.advance_ms(20);
	env.run();
	EXPECT_TRUE(host.count_actions[0]->runs_ms.empty());
}
