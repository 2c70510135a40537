/*
 * Report merger on the test back end: sessions opened in-process at the
 * announced root, the merged report as the component publishes it
 */

#include "main.h"

#include <platform/test_env.h>
#include <genode/reconstructible.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Test side of one session. A session without a buffer has a null pointer and size 0. The pointer
// is valid only until close(), which unmaps the buffer.
struct Client
{
	Report::Session *session;
	char            *buffer;
	size_t           size;
};

// The component runs inside the test process on a test environment. start() provides the
// configuration and constructs it, open() and report() act as a client, and merged() returns the
// last published document. The helpers call env.run() after acting on the component; a test that
// calls submit() itself has to do the same. 'env' stands before 'main' so that it outlives the
// component, which keeps a reference to it.
struct Merger : testing::Test
{
	Platform::Test::Env env { };

	// Constructed late, as Main reads its configuration in its member initializers, and apart from
	// the fixture so that one test can go through several configurations.
	Genode::Constructible<Report_merger::Main> main { };

	Genode::Root *root = nullptr;

	void start(std::string const &config)
	{
		env.rom("config", config);
		main.construct(env);
		env.run();
		root = env.service("Report");
		ASSERT_NE(nullptr, root);
	}

	Client open_args(std::string const &args)
	{
		auto *s = dynamic_cast<Report::Session *>(root->session(args.c_str()));
		EXPECT_NE(nullptr, s);
		Genode::Dataspace_capability const ds = s->dataspace();
		char *buffer = ds.valid() ? (char *)env.rm().attach(ds) : nullptr;
		env.run();
		// The real size of the dataspace, not the requested one: a request of 5000 shows up as
		// 8192.
		return { s, buffer, ds.size() };
	}

	Client open(char const *label, size_t buffer_size = 4096)
	{
		// The label is put in quotes, so a label that holds a quote itself has to go through
		// open_args().
		return open_args("label=\"" + std::string(label) + "\", buffer_size=" + std::to_string(buffer_size));
	}

	void report(Client const &c, std::string const &content)
	{
		// Keeps the copy inside the mapping. Tests of longer submissions call submit() directly.
		ASSERT_LE(content.size(), c.size);
		memcpy(c.buffer, content.data(), content.size());
		c.session->submit(content.size());
		env.run();
	}

	void close(Client const &c) { root->close(c.session); env.run(); }

	// Main uses the root_node name as the label of its report too, so a configuration without
	// root_node publishes under 'report'.
	std::string merged(char const *label = "merged") { return env.last_report(label); }

	void measure_scale(bool xml);
};

char const *xml_config = "<config root_node=\"merged\" attribute=\"origin\"/>";
char const *raw_config = "<config root_node=\"merged\" attribute=\"origin\""
                         " content_is_xml=\"false\" sub_node=\"entry\"/>";
}


TEST_F(Merger, report_exists_before_the_first_client)
{
	start(xml_config);
	EXPECT_EQ("<merged/>\n", merged());
}


TEST_F(Merger, buffer_size_is_rounded_to_pages)
{
	start(xml_config);

	struct Case { char const *args; size_t size; };
	// Sizes round up to whole pages of 4096: 5000 and 0x1001, which is 4097, take two. A missing,
	// zero, negative or non-numeric size gives a session without a buffer.
	Case const cases[] = {
		{ "label=\"a\", buffer_size=5000",   8192 },
		{ "label=\"a\", buffer_size=8192",   8192 },
		{ "label=\"a\", buffer_size=1",      4096 },
		{ "label=\"a\", buffer_size=4K",     4096 },
		{ "label=\"a\", buffer_size=0x1001", 8192 },
		{ "label=\"a\"",                     0 },
		{ "label=\"a\", buffer_size=0",      0 },
		{ "label=\"a\", buffer_size=-5",     0 },
		{ "label=\"a\", buffer_size=many",   0 },
	};
	for (Case const &c : cases) {
		Client const client = open_args(c.args);
		EXPECT_EQ(c.size, client.size) << c.args;
		close(client);
	}
}


TEST_F(Merger, submit_counts_at_most_the_buffer)
{
	start(raw_config);

	Client const c = open("init -> a", 5000);
	ASSERT_EQ(8192u, c.size);
	// No zero bytes at the end, since those would be dropped from raw content and hide how much
	// was taken.
	memset(c.buffer, 'x', c.size);
	c.session->submit(10000);
	env.run();

	EXPECT_EQ("<merged>\n\t<entry origin=\"a\">" + std::string(8192, 'x') + "</entry>\n</merged>\n",
	          merged());
}


TEST_F(Merger, session_without_buffer_is_never_listed)
{
	start(raw_config);

	Client const none = open_args("label=\"init -> none\"");
	EXPECT_EQ(0u, none.size);
	// The length is cut to the buffer size 0, and an entry that takes zero bytes stays unlisted.
	none.session->submit(100);
	env.run();

	EXPECT_EQ("<merged/>\n", merged());
}


TEST_F(Merger, xml_entries_keep_type_attributes_and_content)
{
	start(xml_config);

	Client const a = open("init -> a");
	Client const b = open("init -> b");
	Client const silent = open("init -> c");   /* opened, never submits */
	(void)silent;

	report(a, "<x y=\"1\"/>");
	report(b, "<z>hello</z>");

	EXPECT_EQ("<merged>\n"
	          "\t<x y=\"1\" origin=\"a\"/>\n"
	          "\t<z origin=\"b\">hello</z>\n"
	          "</merged>\n", merged());
}


TEST_F(Merger, xml_content_is_copied_byte_for_byte)
{
	start(xml_config);

	Client const a = open("sensor -> temp");
	// Values are kept as written between their quotes; escaping them a second time would also
	// escape the ampersand of each reference.
	report(a, "<state unit=\"&quot;C&quot;\" id=\"7\">\n  <value v=\"1\"/> &amp; text\n</state>");

	EXPECT_EQ("<merged>\n"
	          "\t<state unit=\"&quot;C&quot;\" id=\"7\" origin=\"temp\">\n  <value v=\"1\"/> &amp; text\n</state>\n"
	          "</merged>\n", merged());
}


TEST_F(Merger, client_name_is_the_last_label_element)
{
	start(raw_config);

	struct Case { char const *label; char const *name; };
	// Only the arrow with a blank on both sides separates elements, so 'init->a' stays whole. A
	// '>' may stand in an attribute value and is not escaped there, unlike in raw content.
	Case const cases[] = {
		{ "init -> a",              "a" },
		{ "plain",                  "plain" },
		{ "init -> sub -> sensor",  "sensor" },
		{ "init->a",                "init->a" },
		{ "init -> a b",            "a b" },
		{ "init -> a>b",            "a>b" },
	};
	for (Case const &c : cases) {
		Client const client = open(c.label);
		report(client, "v");
		EXPECT_EQ("<merged>\n\t<entry origin=\"" + std::string(c.name) + "\">v</entry>\n</merged>\n",
		          merged()) << c.label;
		close(client);
	}
}


TEST_F(Merger, raw_content_drops_trailing_zeros)
{
	start(raw_config);

	Client const c = open("init -> a");
	// The explicit length keeps the zero byte in the string, so 4 bytes are submitted and 3 are
	// listed.
	report(c, std::string("abc\0", 4));

	EXPECT_EQ("<merged>\n\t<entry origin=\"a\">abc</entry>\n</merged>\n", merged());
}


TEST_F(Merger, closed_session_disappears_at_once)
{
	start(xml_config);

	Client const a = open("init -> a");
	Client const b = open("init -> b");
	report(a, "<a/>");
	report(b, "<b/>");

	size_t const before = env.reports("merged").size();
	close(a);

	EXPECT_EQ(before + 1, env.reports("merged").size());
	EXPECT_EQ("<merged>\n\t<b origin=\"b\"/>\n</merged>\n", merged());
}


TEST_F(Merger, kept_session_is_replaced_when_its_client_returns)
{
	start("<config root_node=\"merged\" attribute=\"origin\" keep_closed_sessions=\"yes\"/>");

	Client const a = open("init -> a");
	Client const b = open("init -> b");
	report(a, "<a n=\"1\"/>");
	report(b, "<b/>");

	close(a);
	EXPECT_EQ("<merged>\n\t<a n=\"1\" origin=\"a\"/>\n\t<b origin=\"b\"/>\n</merged>\n", merged());

	/* the old entry goes when the client reconnects, the new one comes last */
	Client const again = open("init -> a");
	EXPECT_EQ("<merged>\n\t<b origin=\"b\"/>\n</merged>\n", merged());

	report(again, "<a n=\"2\"/>");
	EXPECT_EQ("<merged>\n\t<b origin=\"b\"/>\n\t<a n=\"2\" origin=\"a\"/>\n</merged>\n", merged());

	/* an open session under the same label is never replaced */
	Client const third = open("init -> a");
	report(third, "<a n=\"3\"/>");
	EXPECT_EQ("<merged>\n\t<b origin=\"b\"/>\n\t<a n=\"2\" origin=\"a\"/>\n\t<a n=\"3\" origin=\"a\"/>\n</merged>\n",
	          merged());
}


namespace {

	/* true when 'addr' lies in a mapping of this process */
	bool mapped(void const *addr)
	{
		std::ifstream maps("/proc/self/maps");
		std::string line;
		while (std::getline(maps, line)) {
			unsigned long from = 0, to = 0;
			if (sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2
			 && (unsigned long)addr >= from && (unsigned long)addr < to)
				return true;
		}
		return false;
	}

	std::string fd_target(int fd)
	{
		char target[256] { };
		// readlink() adds no terminator, so the result is cut by its returned length. A closed
		// descriptor gives -1 and thus an empty string.
		ssize_t const n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(),
		                           target, sizeof(target) - 1);
		return n > 0 ? std::string(target, size_t(n)) : std::string();
	}
}


/* closing gives the shared buffer back, also when the report is kept */
TEST_F(Merger, closed_session_releases_its_buffer)
{
	struct Case { char const *config, *after_close; };
	Case const cases[] = {
		{ "<config root_node=\"merged\" attribute=\"origin\" keep_closed_sessions=\"yes\"/>",
		  "<merged>\n\t<a n=\"1\" origin=\"a\"/>\n</merged>\n" },
		{ xml_config, "<merged/>\n" },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.config);
		main.destruct();
		start(c.config);

		Client const a = open("init -> a");
		report(a, "<a n=\"1\"/>");

		// Fetched while the session is open, since afterwards there is no dataspace to ask for.
		int const fd = Platform::dataspace_fd(a.session->dataspace());
		ASSERT_EQ(fd_target(fd).rfind("/memfd:dataspace", 0), 0u) << fd_target(fd);
		ASSERT_TRUE(mapped(a.buffer));

		close(a);

		EXPECT_FALSE(mapped(a.buffer));
		// The descriptor number may be closed or already reused, so the test asks only that it no
		// longer names a dataspace.
		EXPECT_EQ(fd_target(fd).find("memfd:dataspace"), std::string::npos) << fd_target(fd);
		EXPECT_EQ(c.after_close, merged());
	}
}


TEST_F(Merger, open_sessions_with_one_label_are_listed_in_connection_order)
{
	start(xml_config);

	Client const first  = open("init -> a");
	Client const second = open("init -> a");
	// Submitted in reverse, to tell the order of connecting from the order of submitting.
	report(second, "<second/>");
	report(first,  "<first/>");

	EXPECT_EQ("<merged>\n\t<first origin=\"a\"/>\n\t<second origin=\"a\"/>\n</merged>\n", merged());
}


TEST_F(Merger, every_session_change_regenerates_the_report)
{
	start(xml_config);
	size_t const initial = env.reports("merged").size();
	EXPECT_EQ(1u, initial);

	Client const a = open("init -> a");
	EXPECT_EQ(initial + 1, env.reports("merged").size());
	report(a, "<a/>");
	EXPECT_EQ(initial + 2, env.reports("merged").size());
	report(a, "<a v=\"2\"/>");
	EXPECT_EQ(initial + 3, env.reports("merged").size());
	close(a);
	EXPECT_EQ(initial + 4, env.reports("merged").size());
	EXPECT_EQ("<merged/>\n", merged());
}


TEST_F(Merger, malformed_report_is_left_out_and_the_service_goes_on)
{
	start(xml_config);

	Client const bad  = open("init -> bad");
	Client const good = open("init -> good");
	// The parser rejects the missing end tag, so the entry is left with nothing to list. The
	// session keeps its place, which is why the later report of 'bad' stands before that of
	// 'good'.
	report(bad, "<unclosed><x/>");
	report(good, "<ok/>");

	EXPECT_EQ("<merged>\n\t<ok origin=\"good\"/>\n</merged>\n", merged());

	/* once well-formed, the entry is back */
	report(bad, "<fixed/>");
	EXPECT_EQ("<merged>\n\t<fixed origin=\"bad\"/>\n\t<ok origin=\"good\"/>\n</merged>\n", merged());
}


/*
 * The merged report holds what a client submitted: rewriting the shared
 * buffer without submitting changes nothing, also not when another client's
 * submission regenerates the report, and a second submission replaces all of
 * the first (no attribute or content of the earlier report is left over)
 */
TEST_F(Merger, report_is_taken_at_submission)
{
	struct Case { char const *config, *first, *scribble, *second, *before, *after; };
	Case const cases[] = {
		{ xml_config, "<x a=\"1\" b=\"2\">text</x>", "<broken", "<y/>",
		  "\t<x a=\"1\" b=\"2\" origin=\"a\">text</x>\n", "\t<y origin=\"a\"/>\n" },
		{ raw_config, "one", "two", "<3>",
		  "\t<entry origin=\"a\">one</entry>\n", "\t<entry origin=\"a\">&lt;3&gt;</entry>\n" },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.config);
		main.destruct();
		start(c.config);

		Client const a = open("init -> a");
		Client const b = open("init -> b");
		report(a, c.first);
		// Written straight into the shared buffer, with its terminator and without submit(). If
		// the merger read the buffer again when 'b' submits, this text would show.
		memcpy(a.buffer, c.scribble, strlen(c.scribble) + 1);
		report(b, "");   /* regenerates, b has nothing to list */
		EXPECT_EQ(std::string("<merged>\n") + c.before + "</merged>\n", merged());

		memset(a.buffer, 0, a.size);
		report(a, c.second);
		EXPECT_EQ(std::string("<merged>\n") + c.after + "</merged>\n", merged());
		close(a); close(b);
	}
}


TEST_F(Merger, clients_cannot_forge_entries)
{
	start(xml_config);

	/* a client's own 'origin' attribute gives way to its real name */
	Client const a = open("init -> a");
	report(a, "<x origin=\"b\" v=\"1\"/>");

	/* a label cannot end the attribute value or start markup */
	Client const q = open_args("label=\"init -> q<&>\", buffer_size=4096");
	report(q, "<y/>");

	/* nor a quote, which an unquoted label may hold */
	Client const r = open_args("label=init -> r\" v=\"2, buffer_size=4096");
	// The unquoted label ran up to the comma, so the client name is everything between the arrow
	// and the comma, and both quotes in it have to come out escaped.
	report(r, "<z/>");

	EXPECT_EQ("<merged>\n"
	          "\t<x v=\"1\" origin=\"a\"/>\n"
	          "\t<y origin=\"q&lt;&amp;>\"/>\n"
	          "\t<z origin=\"r&quot; v=&quot;2\"/>\n"
	          "</merged>\n", merged());
}


/*
 * Attribute names are copied whole, however long; only a name equal to the
 * configured one, all of it, gives way to the client name
 */
TEST_F(Merger, attribute_names_are_copied_whole)
{
	// Node_name holds 64 bytes with the terminator, hence 63 characters.
	std::string const configured(63, 'o');   /* the longest configurable name */
	// Cut to 63 characters this would equal the configured name, so it shows whether names are
	// compared whole.
	std::string const longer = configured + "x";
	std::string const shared(63, 'n');

	start("<config root_node=\"merged\" attribute=\"" + configured + "\"/>");

	struct Case { std::string report, entry; };
	Case const cases[] = {
		/* two names alike in their first 63 characters stay two */
		{ "<x " + shared + "a=\"1\" " + shared + "b=\"2\"/>",
		  "<x " + shared + "a=\"1\" " + shared + "b=\"2\" " + configured + "=\"a\"/>" },
		/* one character longer than the configured name is another name */
		{ "<x " + longer + "=\"mine\"/>",
		  "<x " + longer + "=\"mine\" " + configured + "=\"a\"/>" },
		/* the configured name itself is the merger's to set */
		{ "<x " + configured + "=\"b\" v=\"1\"/>",
		  "<x v=\"1\" " + configured + "=\"a\"/>" },
		{ "<x " + std::string(1000, 'l') + "=\"1\"/>",
		  "<x " + std::string(1000, 'l') + "=\"1\" " + configured + "=\"a\"/>" },
	};
	for (Case const &c : cases) {
		Client const a = open("init -> a");
		report(a, c.report);
		EXPECT_EQ("<merged>\n\t" + c.entry + "\n</merged>\n", merged()) << c.report;
		close(a);
	}
}


TEST_F(Merger, raw_content_cannot_close_its_entry)
{
	start(raw_config);

	Client const a = open("init -> a");
	// Copied verbatim, this would end the entry and start one in the name of 'b'; sanitized, it
	// remains text.
	report(a, "x</entry><entry origin=\"b\">forged");

	EXPECT_EQ("<merged>\n\t<entry origin=\"a\">x&lt;/entry&gt;&lt;entry origin=&quot;b&quot;&gt;forged</entry>\n</merged>\n",
	          merged());
}


TEST_F(Merger, missing_names_fall_back)
{
	/* no root_node, no sub_node, no attribute */
	start("<config content_is_xml=\"no\"/>");
	EXPECT_EQ("<report/>\n", merged("report"));

	Client const a = open("init -> a");
	report(a, "text");
	// The inner node is named by the sub_node fallback. Without an attribute name the client name
	// is left out.
	EXPECT_EQ("<report>\n\t<report>text</report>\n</report>\n", merged("report"));
}


TEST_F(Merger, configuration_is_read_once)
{
	start(raw_config);
	// Main looks up sub_node and attribute again at each update(), but in the content attached at
	// construction, so these new values must not show.
	env.rom("config", "<config root_node=\"other\" attribute=\"who\" content_is_xml=\"false\" sub_node=\"n\"/>");
	env.run();

	Client const a = open("init -> a");
	report(a, "abc");
	EXPECT_EQ("<merged>\n\t<entry origin=\"a\">abc</entry>\n</merged>\n", merged());
	EXPECT_TRUE(env.reports("other").empty());
}


TEST_F(Merger, unreadable_configuration_reads_as_empty)
{
	// The lookups give their defaults: XML content, the node name 'report' and no client name
	// attribute, which is why the label does not appear.
	start("this is not xml");

	Client const a = open("init -> a");
	report(a, "<x/>");
	EXPECT_EQ("<report>\n\t<x/>\n</report>\n", merged("report"));
}


/*
 * Regeneration cost with 100 clients of 4 KiB, against a plain copy of the
 * same bytes; the merged report must hold every client
 */
void Merger::measure_scale(bool xml)
{
	start(xml ? xml_config : raw_config);

	enum { CLIENTS = 100, SIZE = 4096, ROUNDS = 50 };

	std::vector<Client> clients;
	for (unsigned i = 0; i < CLIENTS; i++) {
		clients.push_back(open(("init -> c" + std::to_string(i)).c_str(), SIZE));
		char *b = clients.back().buffer;
		// The letters cycle from a to z, so client 26 gets 'a' again. No byte is zero, so raw
		// content is not shortened and the checksum below cannot stay 0.
		memset(b, 'a' + i % 26, SIZE);
		if (xml) { memcpy(b, "<r>", 3); memcpy(b + SIZE - 4, "</r>", 4); }
		clients.back().session->submit(SIZE);
	}
	env.run();

	std::string const report = merged();
	// A lower bound for both modes: 100 times 4088 is below the pure content, which is 4089 bytes
	// per client as XML, without its 7 bytes of tags, and 4096 as raw.
	ASSERT_GT(report.size(), size_t(CLIENTS * (SIZE - 8)));
	EXPECT_NE(std::string::npos, report.find(xml ? "<r origin=\"c99\">" : "<entry origin=\"c99\">"));

	using Clock = std::chrono::steady_clock;
	auto const t0 = Clock::now();
	// Each round submits one client, so the time covers taking 4 KiB and writing out the entries
	// of all 100.
	for (unsigned r = 0; r < ROUNDS; r++) {
		clients[r % CLIENTS].session->submit(SIZE);
		env.run();
	}
	auto const t1 = Clock::now();

	std::vector<char> copy(CLIENTS * SIZE);
	size_t checksum = 0;
	for (unsigned r = 0; r < ROUNDS; r++) {
		for (unsigned i = 0; i < CLIENTS; i++)
			memcpy(copy.data() + i * SIZE, clients[i].buffer, SIZE);
		// Reading a byte of every round's copy keeps the compiler from dropping the copies as
		// unused. The step of 4099 is one client's size plus 3, so it moves from client to client.
		checksum += (unsigned char)copy[(r * 4099) % copy.size()];
	}
	auto const t2 = Clock::now();
	EXPECT_NE(0u, checksum);

	// The cast cuts the total to whole microseconds before the division, so the result is the mean
	// per round. The times are only printed; none of them can fail the test.
	auto us = [] (auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / double(ROUNDS); };
	printf("%s merged report of %d clients x %d bytes: regeneration %.1f us, plain copy %.1f us\n",
	       xml ? "xml" : "raw", CLIENTS, SIZE, us(t1 - t0), us(t2 - t1));
}


TEST_F(Merger, scale_100_clients_of_4k_raw) { measure_scale(false); }
TEST_F(Merger, scale_100_clients_of_4k_xml) { measure_scale(true); }
