/*
 * board_inventory run as its own process with board files in a temporary
 * root directory
 */

#include <gtest/gtest.h>

#include <genode/xml_node.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

using namespace std::string_literals;

namespace {

// Makes the host directory /board, looked up below the --root directory, visible to the program as
// /dev/baseboard.
std::string const vfs_config =
	"<config><vfs><dir name=\"dev\"><dir name=\"baseboard\">"
	"<host path=\"/board\"/>"
	"</dir></dir></vfs></config>";

// Must match the program's start line exactly: run() waits for it and the tests compare the whole
// log with it.
std::string const started = "platform_inventory for IoT gateway started";

std::string read_text(fs::path const &path)
{
	// A file that does not exist yet reads as an empty string, which run() relies on while it
	// polls for the log.
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

void write_text(fs::path const &path, std::string const &content)
{
	// Opening truncates, so a second call for the same path replaces the earlier content.
	std::ofstream out(path, std::ios::binary);
	out << content;
}

/* one run of the program, ended by the test once it has reported */
struct Run_result
{
	std::optional<int> exit_status;   /* set if it ended on its own */
	bool               still_running = false;
	std::string        log;           /* stderr */
	std::optional<std::string> report;
};

// Gives each test its own temporary tree with the ROMs, the reports and the board files. A test
// writes its board files first and then calls run(), which starts the real program on that tree.
struct Board_inventory : testing::Test
{
	fs::path const dir = [] {
		// A writable array, because mkdtemp replaces the X characters in place.
		char tmpl[] = "/tmp/board_inventory_test.XXXXXX";
		char *d = mkdtemp(tmpl);
		if (!d) throw std::runtime_error("mkdtemp failed");
		return fs::path(d);
	} ();

	// Declared after 'dir', from which it is initialised.
	fs::path const board = dir / "root" / "board";

	Board_inventory()
	{
		fs::create_directories(dir / "rom");
		fs::create_directories(dir / "report");
		fs::create_directories(board);
		config(vfs_config);
	}

	~Board_inventory() { fs::remove_all(dir); }

	void config(std::string const &xml) { write_text(dir / "rom" / "config", xml); }

	void board_file(char const *name, std::string const &content) { write_text(board / name, content); }

	void all_files(std::string const &serial, std::string const &product, std::string const &options)
	{
		board_file("serialno", serial);
		board_file("product_name", product);
		board_file("options", options);
	}

	// Starts the program, polls until it has reported and logged or has ended, kills it if it
	// still runs, and then collects log and report. A program that does neither within five
	// seconds is killed too, and then counts as still running.
	Run_result run()
	{
		fs::path const log_path    = dir / "stderr";
		fs::path const report_path = dir / "report" / "platform_inventory";

		pid_t const pid = fork();
		if (pid == 0) {
			// Truncation keeps the log of an earlier run in the same test out of this one.
			int const fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			dup2(fd, 2);
			execl(BOARD_INVENTORY_PATH, BOARD_INVENTORY_PATH,
			      "--rom-dir",    (dir / "rom").c_str(),
			      "--report-dir", (dir / "report").c_str(),
			      "--root",       (dir / "root").c_str(), (char *)nullptr);
			// Reached when exec fails. _exit leaves the test process's inherited stdio buffers and
			// exit handlers alone, and the 127 shows up as exit status.
			_exit(127);
		}

		Run_result result;

		// Polls without blocking. A successful call reaps the child, so it must not be called
		// again afterwards; the check of exit_status below sees to that. Death by a signal is
		// recorded as -1.
		auto const ended = [&] {
			int status = 0;
			if (waitpid(pid, &status, WNOHANG) != pid) return false;
			result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
			return true;
		};

		/* it reports once at start, logs, and then waits for nothing */
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		while (std::chrono::steady_clock::now() < deadline) {
			if (ended()) break;
			// Both are needed: the report file appears before the start line is logged, and
			// stopping between the two would lose that line.
			if (fs::exists(report_path) && read_text(log_path).find(started) != std::string::npos)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}

		if (!result.exit_status) {
			/* give a wrongly ending process the chance to show it */
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			// This second poll also records the exit status of a program that ended during the
			// pause.
			if (!ended()) {
				result.still_running = true;
				kill(pid, SIGKILL);
				// Blocks until the killed child is gone, which leaves no zombie and means that
				// nothing more is written to the log read below.
				waitpid(pid, nullptr, 0);
			}
		}

		result.log = read_text(log_path);
		// Without a report file the optional stays empty, so a test can tell no report from an
		// empty one.
		if (fs::exists(report_path))
			result.report = read_text(report_path);
		return result;
	}

	/* no markup and no bare '&' in a value, as XML requires of attribute text */
	static bool well_formed_value(std::string const &v)
	{
		if (v.find('<') != std::string::npos) return false;
		// Each '&' must begin one of the five predefined references. Numeric references such as
		// "&#10;" count as malformed here, while a plain '>' is accepted.
		for (size_t i = v.find('&'); i != std::string::npos; i = v.find('&', i + 1)) {
			bool known = false;
			for (char const *ref : { "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" })
				known |= v.compare(i, strlen(ref), ref) == 0;
			if (!known) return false;
		}
		return true;
	}

	/* item name -> value as written (references not decoded), in report order */
	static std::vector<std::pair<std::string, std::string>> items(std::string const &report)
	{
		// A vector of pairs rather than a map, so that a wrong order or a duplicate item shows up
		// in a comparison.
		std::vector<std::pair<std::string, std::string>> result;

		Genode::Xml_node const node(report.c_str(), report.size());
		EXPECT_TRUE(node.has_type("platform_inventory"));

		node.for_each_sub_node("item", [&] (Genode::Xml_node const &item) {
			// The raw value keeps "&lt;" as four characters; decoded text could not show whether
			// the program had escaped it.
			item.attribute("value").with_raw_value([&] (char const *start, size_t len) {
				std::string const value(start, len);
				EXPECT_TRUE(well_formed_value(value)) << value;
				result.emplace_back(item.attribute_value("name", Genode::String<64>()).string(),
				                    value); });
		});
		return result;
	}

	static std::string value(std::string const &report, char const *name)
	{
		for (auto const &[n, v] : items(report))
			if (n == name) return v;
		ADD_FAILURE() << "no item " << name;
		return { };
	}
};

// In file order, least significant byte first. It holds no zero byte, so a plain literal will do;
// literals with zero bytes below need the 's' suffix, or the string would end at the first zero.
std::string const serial_bc9a = "\x12\x34\x56\x78\x9a\xbc";

} /* anonymous namespace */


TEST_F(Board_inventory, reports_once_and_stays)
{
	all_files(serial_bc9a, "GW-100\n", "LTE");

	Run_result const r = run();

	EXPECT_TRUE(r.still_running) << r.log;
	ASSERT_TRUE(r.report);
	// Compared as exact text, which also fixes the indentation, the item order and the newline of
	// the product file kept unescaped in the value.
	EXPECT_EQ(*r.report,
		"<platform_inventory>\n"
		"\t<item name=\"product_name-board\" value=\"GW-100\n\"/>\n"
		"\t<item name=\"options-board\" value=\"LTE\"/>\n"
		"\t<item name=\"serialno-board\" value=\"bc9a785-63412\"/>\n"
		"</platform_inventory>\n");
	// Equality with the whole log rules out error lines and a second start line.
	EXPECT_EQ(r.log, started + "\n");
}


namespace {

// One set of board files with the outcome expected from it. The cases are initialised by position,
// so the order of the fields matters.
struct Case
{
	// Becomes part of the test's name, so it must be unique and consist of letters, digits and
	// underscores.
	char const *name;

	/* board files, absent when not given */
	std::optional<std::string> serialno, product_name, options;

	// Expected values as written in the report, with '&' and '<' as references.
	std::string product_value, options_value, serial_value;

	// Listed in the order the program reads the files: serial number, product name, options.
	std::vector<std::string> errors;
};

// Lets a failure message show the case's name instead of the raw bytes of the structure.
std::ostream &operator << (std::ostream &os, Case const &c) { return os << c.name; }

struct Board_files : Board_inventory, testing::WithParamInterface<Case> { };

std::string const missing_serial  = "Error: failed to open file '/dev/baseboard/serialno'";
std::string const missing_product = "Error: failed to open file '/dev/baseboard/product_name'";
std::string const missing_options = "Error: failed to open file '/dev/baseboard/options'";

} /* anonymous namespace */


TEST_P(Board_files, item_values)
{
	Case const &c = GetParam();

	// An absent value creates no file, whereas an empty string creates an empty one. For the
	// options both report "", but the missing file also logs an error.
	if (c.serialno)     board_file("serialno",     *c.serialno);
	if (c.product_name) board_file("product_name", *c.product_name);
	if (c.options)      board_file("options",      *c.options);

	Run_result const r = run();
	ASSERT_TRUE(r.report) << r.log;

	using Items = std::vector<std::pair<std::string, std::string>>;
	// Comparing the whole list also catches extra, missing or reordered items.
	EXPECT_EQ(items(*r.report), (Items {
		{ "product_name-board", c.product_value },
		{ "options-board",      c.options_value },
		{ "serialno-board",     c.serial_value } }));

	/* error lines in reading order, then the start line */
	std::string expected_log;
	for (std::string const &e : c.errors) expected_log += e + "\n";
	expected_log += started + "\n";
	EXPECT_EQ(r.log, expected_log);
}

// The serial cases follow from the byte order: 05 00 a1 0f 00 01 is read from the end as 1, 0, f,
// a, dash, 1, 0, 5, giving "10fa-105". Bytes lose their leading zero, so 00 adds one digit and ff
// two, and the length varies from "0000-000" to "fffffff-fffff".
INSTANTIATE_TEST_SUITE_P(Cases, Board_files, testing::Values(
	Case { "serial_without_leading_zeros", "\x05\x00\xa1\x0f\x00\x01"s, "GW-100", "",
	       "GW-100", "", "10fa-105", { } },
	Case { "serial_all_zero_bytes", "\0\0\0\0\0\0"s, "p", "o",
	       "p", "o", "0000-000", { } },
	Case { "serial_all_ones", "\xff\xff\xff\xff\xff\xff"s, "p", "o",
	       "p", "o", "fffffff-fffff", { } },
	Case { "serial_missing", std::nullopt, "p", "o",
	       "p", "o", "0000-000", { missing_serial } },
	/* a short file leaves the higher bytes zero */
	Case { "serial_short", "\x01\x02\x03"s, "p", "o",
	       "p", "o", "0000-321", { } },
	Case { "serial_longer_than_six_bytes", serial_bc9a + "\x77\x88", "p", "o",
	       "p", "o", "bc9a785-63412", { } },
	Case { "product_name_cut_to_16_bytes", serial_bc9a, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "o",
	       "ABCDEFGHIJKLMNOP", "o", "bc9a785-63412", { } },
	Case { "product_name_of_16_bytes", serial_bc9a, "0123456789abcdef", "o",
	       "0123456789abcdef", "o", "bc9a785-63412", { } },
	Case { "product_name_up_to_zero_byte", serial_bc9a, "GW\0junk"s, "o",
	       "GW", "o", "bc9a785-63412", { } },
	/* markup characters of a board file do not break the document */
	Case { "markup_characters_as_references", serial_bc9a, "A<B&C>D", "say \"hi\"",
	       "A&lt;B&amp;C>D", "say &quot;hi&quot;", "bc9a785-63412", { } },
	Case { "options_missing", serial_bc9a, "GW-100", std::nullopt,
	       "GW-100", "", "bc9a785-63412", { missing_options } },
	Case { "options_empty_file", serial_bc9a, "GW-100", "",
	       "GW-100", "", "bc9a785-63412", { } },
	Case { "all_missing", std::nullopt, std::nullopt, std::nullopt,
	       "", "", "0000-000", { missing_serial, missing_product, missing_options } }
), [] (auto const &info) { return std::string(info.param.name); });


TEST_F(Board_inventory, configuration_without_vfs_fails_construction)
{
	all_files(serial_bc9a, "GW-100", "LTE");

	// The first is valid XML without the needed node, the second is no XML at all; both must end
	// the program during construction, although the board files are complete.
	for (std::string const &cfg : { "<config/>"s, "not xml"s }) {
		config(cfg);
		Run_result const r = run();

		EXPECT_EQ(r.exit_status, std::optional<int>(1)) << cfg << ": " << r.log;
		EXPECT_FALSE(r.report) << cfg;
		// Searching backwards from position 0 can match at the very start alone, so this tests for
		// a prefix and leaves the wording of the error open.
		EXPECT_EQ(r.log.rfind("Error: ", 0), 0u) << cfg << ": " << r.log;
	}
}
