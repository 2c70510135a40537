/*
 * Merged-report regeneration: the report merger's own code on the test back
 * end, N clients with reports of S bytes each
 *
 * Prints one line of "key=value" pairs (times in microseconds, medians):
 *   regen_us     Report_root::generate into a buffer (the regeneration)
 *   submit_us    a client's submit until the merged report is published
 *                (test back end: includes keeping a copy of every report)
 *   copy_us      memcpy of the same client bytes into one buffer
 *   ratio        regen_us / copy_us
 */

#include "main.h"

#include <platform/test_env.h>
#include <genode/xml_generator.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "timing.h"

namespace {

using Bench::Clock;
using Bench::us_since;
using Bench::median;

/* a state document like the device's components report: attributes, nested nodes */
std::string client_report(unsigned client, size_t size)
{
	std::string doc = "<state name=\"component_" + std::to_string(client)
	                + "\" version=\"1\" healthy=\"yes\">\n";
	std::string const tail = "</state>";
	for (unsigned i = 0; ; i++) {
		std::string const entry = "\t<entry name=\"value_" + std::to_string(i)
		                        + "\" state=\"running\" ram=\"" + std::to_string(1000 + i * 37)
		                        + "\" caps=\"" + std::to_string(i * 3) + "\"/>\n";
		if (doc.size() + entry.size() + tail.size() > size)
			break;
		doc += entry;
	}
	doc += tail;
	return doc;
}

struct Client
{
	Report::Session *session;
	char            *buffer;
	size_t           length;
};

/* keeps the compiler from dropping the copies */
void clobber(void *p) { asm volatile("" : : "g"(p) : "memory"); }

}


int main(int argc, char **argv)
{
	unsigned clients = 100, runs = 100;
	size_t   size    = 4096;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string const opt = argv[i];
		unsigned long const v = strtoul(argv[i + 1], nullptr, 10);
		if      (opt == "--clients") clients = unsigned(v);
		else if (opt == "--size")    size    = v;
		else if (opt == "--runs")    runs    = unsigned(v);
		else { fprintf(stderr, "usage: %s [--clients N] [--size BYTES] [--runs R]\n", argv[0]); return 2; }
	}
	if (!clients || !runs || size < 64) { fprintf(stderr, "bad arguments\n"); return 2; }

	Platform::Test::Env env;
	env.rom("config", "<config root_node=\"merged\" attribute=\"origin\"/>");
	Report_merger::Main main(env);
	env.run();

	Genode::Root *root = env.service("Report");
	if (!root) { fprintf(stderr, "merger announced no Report service\n"); return 1; }

	std::vector<Client> sessions;
	size_t total = 0;
	for (unsigned i = 0; i < clients; i++) {
		std::string const args = "label=\"client_" + std::to_string(i) + " -> state\", buffer_size="
		                       + std::to_string(size);
		auto *s = dynamic_cast<Report::Session *>(root->session(args.c_str()));
		if (!s) { fprintf(stderr, "session refused\n"); return 1; }
		char *buffer = (char *)env.rm().attach(s->dataspace());
		std::string const doc = client_report(i, size);
		memcpy(buffer, doc.data(), doc.size());
		s->submit(doc.size());
		env.run();
		sessions.push_back({ s, buffer, doc.size() });
		total += doc.size();
	}

	std::vector<char> out(total * 2 + 65536);

	/* regeneration as the merger's update does it, without the reporter */
	std::vector<double> regen;
	size_t merged_size = 0;
	for (unsigned r = 0; r < runs; r++) {
		auto const start = Clock::now();
		Genode::Xml_generator xml(out.data(), out.size(), "merged", [&] {
			main._root.generate(Report_merger::Node_name("report"),
			                    Report_merger::Node_name("origin"), xml); });
		regen.push_back(us_since(start));
		merged_size = xml.used();
		clobber(out.data());
	}

	/* a client changes its report: submit until the merged report is out */
	std::vector<double> submit;
	for (unsigned r = 0; r < runs; r++) {
		Client &c = sessions[r % clients];
		c.buffer[c.length - 10] = char('0' + r % 10);
		auto const start = Clock::now();
		c.session->submit(c.length);
		env.run();
		submit.push_back(us_since(start));
	}
	size_t const published = env.reports("merged").size();

	/* baseline: copying the same bytes */
	std::vector<double> copy;
	for (unsigned r = 0; r < runs; r++) {
		auto const start = Clock::now();
		size_t at = 0;
		for (Client const &c : sessions) {
			memcpy(out.data() + at, c.buffer, c.length);
			at += c.length;
		}
		clobber(out.data());
		copy.push_back(us_since(start));
	}

	for (Client const &c : sessions)
		root->close(c.session);
	env.run();

	double const r = median(regen), s = median(submit), c = median(copy);
	printf("clients=%u size=%zu runs=%u client_bytes=%zu merged_bytes=%zu published=%zu "
	       "regen_us=%.1f submit_us=%.1f copy_us=%.2f ratio=%.2f submit_ratio=%.2f\n",
	       clients, size, runs, total, merged_size, published, r, s, c,
	       c > 0 ? r / c : 0.0, c > 0 ? s / c : 0.0);

	/* a merged report that lost entries would make the figure meaningless */
	if (merged_size < total) { fprintf(stderr, "merged report shorter than its parts\n"); return 1; }
	return 0;
}
