/*
 * HTTPS peer of the upload tests
 */

#include "hub_peer.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <json-c/json.h>

// Runs the scripted HTTPS server as a child process and reads back what it recorded. The
// constructor writes the plan, spawns the script and polls for the port file, so a constructed
// object has a usable port. Results travel through files in the given directory: plan and port at
// start, then a JSON-lines log that is parsed afresh on each query. The child's pid decides
// whether there is still something to stop.
extern char **environ;

using namespace Agent_test;


std::string Request::header(std::string const &name) const
{
	// Header names compare without regard to case, as HTTP requires; with duplicates the first one
	// sent wins.
	for (auto const &h : headers)
		if (::strcasecmp(h.first.c_str(), name.c_str()) == 0)
			return h.second;
	return "";
}


std::vector<std::string> Request::header_names() const
{
	std::vector<std::string> names;
	for (auto const &h : headers)
		names.push_back(h.first);
	return names;
}


Hub_peer::Hub_peer(std::string const &dir, Tls const &tls, std::string const &plan)
: _dir(dir)
{
	std::string const plan_path = _dir + "/plan.json";
	std::string const port_path = _dir + "/port";
	// The temporary stream closes at the end of this statement, so the plan is complete before the
	// child starts. A port file left by an earlier run must go too, or the loop below could accept
	// its stale port.
	std::ofstream(plan_path) << plan;
	::unlink(port_path.c_str());

	std::vector<std::string> args {
		"/usr/bin/python3", HUB_SERVER_SCRIPT,
		"--cert", tls.cert, "--key", tls.key, "--ca", tls.ca,
		"--plan", plan_path, "--log", _dir + "/requests.jsonl",
		"--port-file", port_path };

	std::vector<char *> argv;
	// The pointers refer into the strings of args, which must not change until the spawn.
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	if (::posix_spawn(&_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
		_pid = -1;
		throw std::runtime_error("cannot start hub peer");
	}

	auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (std::chrono::steady_clock::now() < deadline) {
		std::ifstream port_file(port_path);
		unsigned port = 0;
		if (port_file >> port && port) {
			_port = std::uint16_t(port);
			return;
		}
		int status = 0;
		if (::waitpid(_pid, &status, WNOHANG) == _pid) {
			_pid = -1;
			throw std::runtime_error("hub peer exited at start");
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	// A throwing constructor never gets its destructor run, so the child has to be stopped here.
	_stop();
	throw std::runtime_error("hub peer did not start listening");
}


void Hub_peer::_stop()
{
	// To kill(), 0 and -1 mean whole groups of processes, so neither may get past this point.
	if (_pid <= 0)
		return;

	::kill(_pid, SIGTERM);
	// 250 polls of 20 ms allow about 5 s for a normal exit before SIGKILL.
	for (unsigned i = 0; i < 250; i++) {
		if (::waitpid(_pid, nullptr, WNOHANG) == _pid) {
			_pid = -1;
			return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	::kill(_pid, SIGKILL);
	::waitpid(_pid, nullptr, 0);
	_pid = -1;
}


Hub_peer::~Hub_peer() { _stop(); }


static std::string string_member(json_object *obj, char const *key)
{
	json_object *value = ::json_object_object_get(obj, key);
	return value ? ::json_object_get_string(value) : "";
}


std::vector<Request> Hub_peer::requests() const
{
	std::vector<Request> result;
	std::ifstream log(_dir + "/requests.jsonl");
	std::string line;
	while (std::getline(log, line)) {
		json_object *obj = ::json_tokener_parse(line.c_str());
		if (!obj)
			throw std::runtime_error("malformed request log line: " + line);

		Request r;
		r.kind        = string_member(obj, "kind");
		r.method      = string_member(obj, "method");
		r.path        = string_member(obj, "path");
		r.body        = string_member(obj, "body");
		r.body_sha256 = string_member(obj, "body_sha256");
		r.client_cn   = string_member(obj, "client_cn");
		r.body_length = (std::size_t)::json_object_get_int64(
			::json_object_object_get(obj, "body_length"));

		json_object *headers = ::json_object_object_get(obj, "headers");
		for (std::size_t i = 0; headers && i < ::json_object_array_length(headers); i++) {
			json_object *pair = ::json_object_array_get_idx(headers, i);
			r.headers.emplace_back(
				::json_object_get_string(::json_object_array_get_idx(pair, 0)),
				::json_object_get_string(::json_object_array_get_idx(pair, 1)));
		}
		// The strings were copied into the record, so dropping the parsed tree next is harmless.
		result.push_back(r);
		::json_object_put(obj);
	}
	return result;
}
