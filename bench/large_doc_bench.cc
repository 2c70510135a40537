/*
 * Large configuration documents: a desired property's JSON to its published
 * config report (the agent's path: parse the payload, JSON::Object::xml
 * through an expanding reporter), beside json-c serialising the same JSON
 *
 * Prints one line of "key=value" pairs (times in microseconds, medians):
 *   json_bytes     size of the JSON text
 *   report_bytes   size of the published report
 *   buffer_bytes   the reporter's buffer after the document
 *   patch_us       parse, publish (test back end: includes its copy), release
 *   generate_us    JSON::Object::xml alone: the report generated and published
 *   serialise_us   json_object_to_json_string_ext of the same document
 *   ratio          patch_us / serialise_us, generate_ratio generate_us / serialise_us
 *   rss_idle_kb, rss_peak_kb   VmRSS before and at its highest (the memory
 *                  given back is measured on the agent, see gateway.py)
 */

#include <cloudlink/json.h>
#include <genode/reporter.h>
#include <platform/test_env.h>

#include <json-c/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "timing.h"

namespace {

using Bench::Clock;
using Bench::us_since;
using Bench::median;

long status_kb(char const *key)
{
	std::ifstream f("/proc/self/status");
	std::string line;
	size_t const n = std::strlen(key);
	while (std::getline(f, line))
		if (line.compare(0, n, key) == 0 && line[n] == ':')
			return std::atol(line.c_str() + n + 1);
	return -1;
}

/* a router configuration in XML-shaped JSON, 'size' bytes of text or a little less */
std::string config_json(size_t size)
{
	std::string doc = R"({"verbose":"no","dhcp_discover_timeout_sec":"10","@content":[)";
	std::string const tail = "]}";
	for (unsigned i = 0; ; i++) {
		std::string const n = std::to_string(i);
		std::string const entry = std::string(i ? "," : "")
			+ R"({"@type":"domain","name":"domain_)" + n + R"(","interface":"10.)"
			+ std::to_string(i / 250 % 250) + "." + std::to_string(i % 250)
			+ R"(.1/24","@content":[{"@type":"dhcp-server","ip_first":"10.0.0.2",)"
			  R"("ip_last":"10.0.0.200","dns_config_from":"uplink"},)"
			  R"({"@type":"tcp","dst":"0.0.0.0/0","@content":[{"@type":"permit-any",)"
			  R"("domain":"uplink"}]}]})";
		if (doc.size() + entry.size() + tail.size() > size)
			break;
		doc += entry;
	}
	return doc + tail;
}

}

int main(int argc, char **argv)
{
	size_t size = 1 << 20;
	unsigned runs = 10;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (!std::strcmp(argv[i], "--size")) size = std::strtoul(argv[i + 1], nullptr, 0);
		if (!std::strcmp(argv[i], "--runs")) runs = unsigned(std::strtoul(argv[i + 1], nullptr, 0));
	}

	std::string const text = config_json(size);
	long const rss_idle = status_kb("VmRSS");

	std::vector<double> patch, generate, serialise;
	size_t report_bytes = 0, buffer_bytes = 0;
	long rss_peak = rss_idle;
	{
		JSON::Parser parser;

		for (unsigned run = 0; run < runs; run++) {
			/* a reporter per run: each starts at 4096 bytes as after start-up */
			Platform::Test::Env env;
			Genode::Expanding_reporter reporter(env, "config", "nic_router_config");
			Clock::time_point const start = Clock::now();
			{
				JSON::Object const doc = parser.parse(text.data(), text.size());
				Clock::time_point const g = Clock::now();
				doc.xml(reporter);
				generate.push_back(us_since(g));
			}
			patch.push_back(us_since(start));
			report_bytes = env.last_report("nic_router_config").size();
			buffer_bytes = reporter.buffer_size();
			rss_peak = std::max(rss_peak, status_kb("VmRSS"));

			json_object *obj = json_tokener_parse(text.c_str());
			if (!obj) { std::fprintf(stderr, "json-c refused the document\n"); return 1; }
			Clock::time_point const s = Clock::now();
			size_t len = 0;
			char const *out = json_object_to_json_string_length(obj, JSON_C_TO_STRING_SPACED, &len);
			serialise.push_back(us_since(s));
			if (!out || len == 0) return 1;
			json_object_put(obj);
		}
	}

	double const p = median(patch), g = median(generate), s = median(serialise);
	std::printf("json_bytes=%zu report_bytes=%zu buffer_bytes=%zu patch_us=%.0f generate_us=%.0f"
	            " serialise_us=%.0f ratio=%.2f generate_ratio=%.2f"
	            " rss_idle_kb=%ld rss_peak_kb=%ld\n",
	            text.size(), report_bytes, buffer_bytes, p, g, s, s > 0 ? p / s : 0.0,
	            s > 0 ? g / s : 0.0, rss_idle, rss_peak);
	return 0;
}
