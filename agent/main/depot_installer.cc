/*
 * Requests of depot archives for the download service
 */

#include <genode/log.h>

#include "depot_installer.h"

using namespace Management;

using State = Genode::String<256>;


// Tracks wanted depot archives from request to outcome. _install checks a path and adds a record
// to _requests, trigger_installation publishes the records, and _handle_download_state matches the
// answering ROM against them and hands ended ones to _end_request, which removes the record and
// calls back. Installing alone publishes nothing, so callers queue their requests first and
// trigger once. The quota of _heap is computed from _depot_download_requests_max, so that member
// has to be initialised before it.
Depot_installer::Depot_installer(Genode::Env &env, Arch const &arch,
                                 unsigned depot_download_requests_max)
:
	_arch(arch),
	_depot_download_requests_max(depot_download_requests_max),
	_heap(env.ram(), env.rm(), Genode::size_t(_depot_download_requests_max)*sizeof(Request)),
	_installation_reporter(env, "installation", "installation"),
	_download_state(env, "download_state"),
	_download_state_handler(env.ep(), *this, &Depot_installer::_handle_download_state)
{
	/* the first change signal brings the first reading */
	_download_state.sigh(_download_state_handler);
}


bool Depot_installer::_valid_download_path(Depot_path const &path, Type type)
{
	if (type != Type::PKG && type != Type::IMAGE) {
		Genode::error("invalid archive type '", unsigned(type),
		              "' passed to _valid_download_path");
		return false;
	}

	// length() counts the terminator, so 1 means an empty string, here and in the tests below.
	if (path.length() <= 1)
		return false;

	unsigned slashes = 0;
	for (char const *s = path.string(); *s; s++) {
		char const c = *s;
		// A dot is not in the set: user/pkg/app/1 passes, user/pkg/app/1.0 is refused.
		bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
		             || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '/';
		if (!ok)
			return false;
		if (c == '/')
			slashes++;
	}

	// A package path has four elements, as user/pkg/app/1 with three slashes; an image path has
	// three, as user/image/disk with two.
	if (slashes != (type == Type::PKG ? 3u : 2u))
		return false;

	try {
		if (Depot::Archive::type(path) != type)
			return false;
	}
	catch (Depot::Archive::Unknown_archive_type const &) { return false; }

	auto const user = Depot::Archive::user(path);
	auto const name = Depot::Archive::name(path);

	// The slash count does not rule out empty elements: user/pkg//1 has three slashes but no name.
	if (user.length() <= 1 || name.length() <= 1)
		return false;

	if (type == Type::PKG && Depot::Archive::version(path).length() <= 1)
		return false;

	return user != "index" && name != "index";
}


void Depot_installer::_install(Depot_path const &path, Type type,
                               Callback on_success, Callback on_failure)
{
	if (!_valid_download_path(path, type)) {
		Genode::warning("refusing to install '", path, "' which is not a valid download path");
		return;
	}

	Genode::log("installing ", type == Type::PKG ? "package" : "image", " '", path, "'");

	// The path alone is the key, and the earlier request keeps its own callbacks.
	if (_requests.exists(path)) {
		Genode::warning("ignoring duplicate download request for '", path, "'");
		return;
	}

	try {
		// The Request constructor enters the record into _requests. Once the quota is used up, the
		// new request is dropped with a log line and neither callback is called.
		new (_heap) Request(_requests, path, type, on_success, on_failure);
	}
	catch (Genode::Out_of_ram const &) {
		Genode::error("too many concurrent depot download requests");
	}
}


void Depot_installer::trigger_installation()
{
	// Ended or cleared requests stay in the published report until this runs again.
	_installation_reporter.generate([&] (Genode::Xml_generator &xml) {

		xml.attribute("arch", _arch);

		_requests.for_each([&] (Request const &request) {
			if (request.type == Type::PKG)
				xml.node("archive", [&] {
					xml.attribute("path", request.path());
					xml.attribute("source", "false"); }); });

		_requests.for_each([&] (Request const &request) {
			if (request.type == Type::IMAGE)
				xml.node("image", [&] {
					xml.attribute("path", request.path()); }); });
	});
}


void Depot_installer::clear_requests()
{
	_requests.for_each([&] (Request &request) { _destroy(request); });
}


void Depot_installer::_end_request(Depot_path const &path, Type type, bool success,
                                   State const &state)
{
	// Copied out of the record, which no longer exists when the callback runs. The path is used
	// after the removal too, so callers must not pass a reference into the request.
	Callback callback = nullptr;

	// The ROM may still list archives that ended earlier. Without a matching record nothing
	// happens, so a request calls back at most once.
	_requests.with_element(path,
		[&] (Request &request) {
			if (request.type != type)
				return;

			if (success)
				Genode::log("'", path, "' installed successfully");
			else
				Genode::error("failed to install '", path, "': ", state);

			callback = success ? request.on_success : request.on_failure;
			_destroy(request);
		},
		[&] { });

	/* the request is gone already, so the callback sees what is left */
	if (callback)
		callback(Depot_archive(path));
}


void Depot_installer::_handle_download_state()
{
	// Updated before the walk, because a callback may ask package_installed, which looks at this
	// same reading.
	_download_state.update();

	Genode::Xml_node const download_state = _download_state.xml();

	auto walk = [&] (char const *node_type, Type type) {
		download_state.for_each_sub_node(node_type, [&] (Genode::Xml_node const &node) {

			Depot_path const path  = node.attribute_value("path",  Depot_path());
			State      const state = node.attribute_value("state", State());

			// With a state other than these four the request stays pending.
			if (state == "done")
				_end_request(path, type, true, state);
			else if (state == "unavailable" || state == "corrupted" || state == "failed")
				_end_request(path, type, false, state);
		});
	};

	walk("archive", Type::PKG);
	walk("image",   Type::IMAGE);
}


bool Depot_installer::installed(Depot_path const &path, Type type) const
{
	bool done = false;
	_download_state.xml().for_each_sub_node(type == Type::IMAGE ? "image" : "archive",
		[&] (Genode::Xml_node const &node) {
			if (node.attribute_value("path", Depot_path()) == path
			 && node.attribute_value("state", State()) == "done")
				done = true; });
	return done;
}
