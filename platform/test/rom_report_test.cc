/*
 * ROMs and reports on the test back end
 */

#include <gtest/gtest.h>
#include <genode/reporter.h>
#include <genode/rom.h>
#include <genode/root.h>
#include <algorithm>
#include <platform/test_env.h>

using Platform::Log_level;

namespace {

	// Exercises ROM sessions, both reporters and a small Report service, each test in its own test
	// environment. Tests put content in with env.rom(), let signals reach their handlers with
	// env.run(), and read the outcome from the recorded reports or the log. Rom_user notes what
	// its handler sees after each update, and Stepwise_reference is a separate model of buffer
	// growth that the growing reporter is compared with. The service test drives a root directly,
	// from its announcement to the close of a session.
	struct Rom_user
	{
		Genode::Env &env;
		Genode::Attached_rom_dataspace rom { env, "state" };
		std::vector<std::string> seen { };
		Genode::Signal_handler<Rom_user> handler { env.ep(), *this, &Rom_user::_handle };

		Rom_user(Genode::Env &env) : env(env) { rom.sigh(handler); }

		void _handle()
		{
			rom.update();
			seen.push_back(rom.valid() ? std::string(rom.local_addr<char const>(), rom.size()) : "<invalid>");
		}
	};
}

TEST(Rom, change_reaches_handler_and_update_sees_new_content)
{
	Platform::Test::Env env;
	env.rom("state", "<state v=\"1\"/>");
	Rom_user user(env);
	EXPECT_TRUE(user.rom.valid());
	EXPECT_EQ(user.rom.xml().attribute_value("v", 0u), 1u);

	env.rom("state", "<state v=\"2\"/>");
	/* content stays until update */
	EXPECT_EQ(user.rom.xml().attribute_value("v", 0u), 1u);
	env.run();
	// Only the change is seen: the content present when the handler was registered raised no
	// signal.
	EXPECT_EQ(user.seen, (std::vector<std::string> { "<state v=\"2\"/>" }));
	EXPECT_EQ(user.rom.xml().attribute_value("v", 0u), 2u);

	env.remove_rom("state");
	env.run();
	// Only the handler calls update(), so the invalid state also shows that the removal was
	// signalled.
	EXPECT_FALSE(user.rom.valid());
	EXPECT_TRUE(user.rom.xml().has_type("empty"));
	EXPECT_EQ(user.rom.size(), 0u);
}

TEST(Rom, missing_or_malformed_content_reads_as_empty)
{
	Platform::Test::Env env;
	env.rom("state", "<state><unclosed></state>");
	Genode::Attached_rom_dataspace malformed(env, "state");
	// valid() tells only that the ROM exists, not that its content parses; xml() falls back to an
	// empty node in both cases.
	EXPECT_TRUE(malformed.valid());
	EXPECT_TRUE(malformed.xml().has_type("empty"));

	Genode::Attached_rom_dataspace missing(env, "nothing");
	EXPECT_FALSE(missing.valid());
	EXPECT_TRUE(missing.xml().has_type("empty"));

	/* the identity ROM is read as raw bytes */
	std::string const bytes("\x01\x00\xff", 3);
	// The second byte is zero, so both strings are built with an explicit length; a plain C string
	// would end after one byte.
	env.rom("identity", bytes);
	Genode::Attached_rom_dataspace raw(env, "identity");
	EXPECT_EQ(std::string(raw.local_addr<char const>(), raw.size()), bytes);
}

TEST(Rom, refused_session_aborts_construction)
{
	Platform::Test::Env env;
	env.refuse_rom("agent_config");
	EXPECT_THROW(Genode::Attached_rom_dataspace(env, "agent_config"), Genode::Service_denied);
	EXPECT_TRUE(env.logged(Log_level::ERROR, "could not open ROM session for \"agent_config\""));
}

TEST(Report, expanding_reporter_grows_for_large_documents)
{
	Platform::Test::Env env;
	Genode::Expanding_reporter reporter(env, "big", "big/label");

	unsigned passes = 0;
	std::string const chunk(100, 'x');
	reporter.generate([&] (Genode::Xml_generator &xml) {
		passes++;
		// An item takes at least 112 bytes, so 130 of them make 14560 or more: past 12288 and
		// within 16384, which is four steps of 4096.
		for (unsigned i = 0; i < 130; i++)        /* more than 3 x 4096 bytes */
			xml.node("item", [&] { xml.attribute("v", chunk.c_str()); });
	});
	EXPECT_EQ(reporter.buffer_size(), 4u * 4096);
	// The scratch space doubles, so the third pass has 16384 bytes and succeeds, while the buffer
	// size is still counted in steps of 4096.
	EXPECT_EQ(passes, 3u);                        /* scratch of 4096, 8192 overflowed */

	ASSERT_EQ(env.reports("big/label").size(), 1u);
	std::string const doc = env.last_report("big/label");
	EXPECT_GT(doc.size(), 3u * 4096);
	EXPECT_EQ(doc.back(), '\n');
	Genode::Xml_node const node(doc.data(), doc.size());
	EXPECT_EQ(node.num_sub_nodes(), 130u);

	/* the grown buffer is kept for the next generation */
	passes = 0;
	reporter.generate([&] (Genode::Xml_generator &) { passes++; });
	EXPECT_EQ(passes, 1u);
	EXPECT_EQ(env.reports("big/label").size(), 2u);
	EXPECT_EQ(env.last_report("big/label"), "<big/>\n");
}

namespace {

	/* what the reporter published when it grew by 4096 bytes and generated again */
	struct Stepwise_reference
	{
		// Kept between calls of generate() and never reduced, so one object can stand beside a
		// reporter that is used repeatedly.
		size_t buffer_size;

		template <typename FN>
		std::string generate(char const *type, FN const &fn)
		{
			// Each round starts over with a new buffer and drops the partial document, so fn is
			// called again and has to produce the same content every time.
			for (;;) {
				std::vector<char> buf(buffer_size);
				try {
					size_t used = 0;
					{
						Genode::Xml_generator xml(buf.data(), buf.size(), type, fn);
						used = xml.used();
					}
					// One byte is reserved for the line feed: 4095 bytes of XML fit in 4096, but
					// 4096 bytes do not and cause another step.
					if (used + 1 > buf.size())
						throw Genode::Xml_generator::Buffer_exceeded();
					return std::string(buf.data(), used) + '\n';
				}
				catch (Genode::Xml_generator::Buffer_exceeded const &) { buffer_size += 4096; }
			}
		}
	};
}

/*
 * Documents around the 4096-byte steps, each published by a fresh reporter
 * and by one reporter in turn: the same bytes and buffer size as when the
 * reporter regenerated per step, in few passes
 */
TEST(Report, expanding_reporter_publishes_what_the_stepwise_growth_did)
{
	// The length includes the line feed, so a length equal to the initial size still fits.
	// max_passes follows from doubling: from 16 to 4113 bytes takes nine doublings, up to 8192,
	// and so ten passes.
	struct Case { size_t initial; size_t length; unsigned max_passes; };
	std::vector<Case> const cases {
		{ 4096, 4095, 1 }, { 4096, 4096, 1 }, { 4096, 4097, 2 },
		{ 4096, 8191, 2 }, { 4096, 8192, 2 }, { 4096, 8193, 3 },
		{ 4096, 12289, 3 }, { 4096, 40961, 5 },
		{ 16, 15, 1 }, { 16, 16, 1 }, { 16, 17, 2 }, { 16, 4112, 10 }, { 16, 4113, 10 },
		{ 4096, (1u << 20) - 1, 9 }, { 4096, 1u << 20, 9 }, { 4096, (1u << 20) + 1, 10 },
	};

	/* '<big>' content '</big>' and the line feed: 'length' bytes in all */
	auto document = [] (size_t length) {
		return [length] (Genode::Xml_generator &xml) {
			// The shortest length in the table, 15, leaves 3 fill bytes; a length below 12 would
			// wrap around.
			std::string const fill(length - 12, 'x');
			xml.append(fill.c_str(), fill.size());
		};
	};

	Platform::Test::Env env;
	Genode::Expanding_reporter shared(env, "big", "shared");
	// Has to see the same documents in the same order as the shared reporter, since both carry
	// their grown size from case to case.
	Stepwise_reference shared_reference { 4096 };

	for (Case const &c : cases) {
		SCOPED_TRACE(std::to_string(c.initial) + " " + std::to_string(c.length));

		Genode::Expanding_reporter reporter(env, "big", "fresh", c.initial);
		Stepwise_reference reference { c.initial };
		unsigned passes = 0;
		reporter.generate([&] (Genode::Xml_generator &xml) { passes++; document(c.length)(xml); });
		std::string const expected = reference.generate("big", document(c.length));

		// Checks the length arithmetic of the table first, as the pass limits mean nothing for a
		// document of another size.
		ASSERT_EQ(expected.size(), c.length);
		// Compared inside EXPECT_TRUE, so a mismatch does not print documents of up to a megabyte.
		EXPECT_TRUE(env.last_report("fresh") == expected);
		EXPECT_EQ(reporter.buffer_size(), reference.buffer_size);
		// Growth comes in whole steps, so the remainder of the initial size survives: 16 becomes
		// 4112, not 4096.
		EXPECT_EQ(reporter.buffer_size() % 4096, c.initial % 4096);
		EXPECT_LE(passes, c.max_passes);

		// The shared pair started at 4096 bytes, so the cases with another initial size do not
		// apply to it.
		if (c.initial != 4096)
			continue;
		shared.generate(document(c.length));
		EXPECT_TRUE(env.last_report("shared") == shared_reference.generate("big", document(c.length)));
		EXPECT_EQ(shared.buffer_size(), shared_reference.buffer_size);
	}

	/* a copied node takes the same steps */
	std::string const node_text = "<n>" + std::string(8190 - 7, 'y') + "</n>";
	Genode::Expanding_reporter copier(env, "n", "copy");
	copier.generate(Genode::Xml_node(node_text.data(), node_text.size()));
	EXPECT_TRUE(env.last_report("copy") == node_text + "\n");
	// The node has 8190 bytes and the line feed makes 8191, which needs one step beyond the
	// default 4096.
	EXPECT_EQ(copier.buffer_size(), 2u * 4096);
}

TEST(Report, document_that_just_misses_the_line_feed_grows)
{
	Platform::Test::Env env;
	Genode::Expanding_reporter reporter(env, "r", "r", 16);
	reporter.generate([&] (Genode::Xml_generator &xml) { xml.append("0123456"); }); /* <r>0123456</r> = 14 */
	EXPECT_EQ(env.last_report("r"), "<r>0123456</r>\n");
	reporter.generate([&] (Genode::Xml_generator &xml) { xml.append("012345678"); }); /* 16 + lf */
	EXPECT_EQ(env.last_report("r"), "<r>012345678</r>\n");
	// The first document takes 15 bytes with its line feed and fits in 16. The second takes 17, so
	// the buffer grows by one step rather than losing the line feed.
	EXPECT_EQ(reporter.buffer_size(), 16u + 4096);
}

TEST(Report, reporter_submits_only_when_enabled_and_within_its_buffer)
{
	Platform::Test::Env env;
	Genode::Reporter reporter(env, "certificate", "certificate", 8192);
	// A reporter starts disabled and drops this without a log line, as the count at the end
	// confirms.
	reporter.report("early", 5);
	EXPECT_TRUE(env.reports("certificate").empty());

	reporter.enabled(true);
	std::string padded(4096, '\0');
	padded.replace(0, 4, "data");
	reporter.report(padded.data(), padded.size());
	// One byte more than the buffer holds: the report is not cut to size but left out, with one
	// line logged.
	std::vector<char> too_big(8193, 'x');
	reporter.report(too_big.data(), too_big.size());
	reporter.generate([&] (Genode::Xml_generator &xml) { xml.attribute("a", "b"); });

	auto const &r = env.reports("certificate");
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0], padded);
	// Unlike the expanding reporter, this one adds no line feed.
	EXPECT_EQ(r[1], "<certificate a=\"b\"/>");
	EXPECT_EQ(env.log().size(), 1u);   /* the oversized report */
}

namespace {

	/* the smallest Report service, as a component writes one */
	struct Report_session_component : Genode::Rpc_object<Report::Session>
	{
		Genode::Session_label          label;
		// The buffer shared with the client, who writes the report here before calling submit().
		Genode::Attached_ram_dataspace ds;
		std::string                    submitted { };

		Report_session_component(Genode::Env &env, Genode::Session_label const &label, size_t size)
		: label(label), ds(env.ram(), env.rm(), size) { }

		Genode::Dataspace_capability dataspace() override { return ds.cap(); }
		void submit(size_t length) override
		{
			// The length comes from the client, so it is limited to the buffer size. The copy
			// keeps the report unchanged when the client writes the next one.
			submitted.assign(ds.local_addr<char const>(), std::min(length, ds.size()));
		}
		void response_sigh(Genode::Signal_context_capability) override { }
		size_t obtain_response() override { return 0; }
	};

	struct Report_root : Genode::Root_component<Report_session_component>
	{
		Genode::Env &env;

		Report_root(Genode::Env &env, Genode::Allocator &alloc)
		: Genode::Root_component<Report_session_component>(env.ep(), alloc), env(env) { }

		Report_session_component *_create_session(char const *args) override
		{
			// A missing argument gives 0, which is refused before anything is allocated.
			size_t const size = Genode::Arg_string::find_arg(args, "buffer_size").ulong_value(0);
			if (!size) throw Genode::Service_denied();
			// Memory comes from the allocator given to the root, so the heap of the test shows
			// whether closing the session releases it.
			return new (md_alloc()) Report_session_component(env, Genode::label_from_args(args), size);
		}
	};
}

TEST(Report_service, announced_root_serves_sessions)
{
	Platform::Test::Env env;
	// Declared before the root, which allocates its sessions from it and so has to be destroyed
	// first.
	Genode::Heap heap { env.ram(), env.rm() };
	Report_root root { env, heap };

	/* a class derived from Root_component is announced as a root */
	env.parent().announce(env.ep().manage(root));
	Genode::Root *service = env.service("Report");
	ASSERT_EQ(service, static_cast<Genode::Root *>(&root));

	EXPECT_THROW(service->session("label=\"init -> a\""), Genode::Service_denied);

	Genode::Session *s = service->session("label=\"init -> a\", buffer_size=5000");
	auto *report = dynamic_cast<Report::Session *>(s);
	ASSERT_NE(report, nullptr);
	EXPECT_EQ(report->dataspace().size(), 5000u);
	// Attaching gives access to the same memory the session reads, so the four bytes reach
	// submit() without being passed to it.
	char *buf = (char *)env.rm().attach(report->dataspace());
	memcpy(buf, "<a/>", 4);
	report->submit(4);
	auto *session = static_cast<Report_session_component *>(report);
	EXPECT_EQ(session->submitted, "<a/>");
	EXPECT_EQ(session->label, "init -> a");
	EXPECT_EQ(session->label.last_element(), "a");
	service->close(s);
	// close() has destroyed the session and returned its memory, so report and session must not be
	// used from here on.
	EXPECT_EQ(heap.consumed(), 0u);
}
