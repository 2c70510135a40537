/*
 * Requests of depot archives for the download service
 *
 * The installer downloads nothing itself: it publishes the pending requests
 * as "installation" report and learns from the "download_state" ROM which
 * of them have ended.
 */

#pragma once

#include <genode/avl_tree.h>
#include <genode/component.h>
#include <genode/depot.h>
#include <genode/heap.h>
#include <genode/reporter.h>
#include <genode/rom.h>
#include <genode/signal.h>
#include <genode/string.h>

namespace Management {

	using Depot_path = Genode::String<100>;

	struct Depot_archive;
	struct Depot_download_request;
	class  Depot_installer;
}


/*
 * What a request's callback learns about the archive
 */
struct Management::Depot_archive
{
	using Name = Genode::String<80>;

	Depot_path const path;
	Name       const name;   /* element 2 of the path, empty if missing */

	Depot_archive(Depot_path const &path)
	: path(path), name(Depot::Archive::name(path)) { }
};


/*
 * One pending request, keyed by its archive path
 */
struct Management::Depot_download_request
:
	Genode::Dictionary<Depot_download_request, Depot_path>::Element
{
	using Type     = Depot::Archive::Type;
	using Callback = void (*)(Depot_archive const &);
	using Dict     = Genode::Dictionary<Depot_download_request, Depot_path>;

	Type     const type;
	Callback const on_success;
	Callback const on_failure;

	Depot_download_request(Dict &dict, Depot_path const &path, Type type,
	                       Callback on_success, Callback on_failure)
	:
		Dict::Element(dict, path),
		type(type), on_success(on_success), on_failure(on_failure)
	{ }

	Depot_path const &path() const { return name; }
};


class Management::Depot_installer
{
	public:

		using Arch     = Genode::String<32>;
		using Type     = Depot_download_request::Type;
		using Callback = Depot_download_request::Callback;

	private:

		using Request = Depot_download_request;

		Arch     const _arch;
		unsigned const _depot_download_requests_max;

		/* request records only, so its quota bounds the pending requests */
		Genode::Heap _heap;

		Request::Dict _requests { };

		Genode::Expanding_reporter _installation_reporter;

		Genode::Attached_rom_dataspace _download_state;

		Genode::Signal_handler<Depot_installer> _download_state_handler;

		void _handle_download_state();

		void _install(Depot_path const &, Type, Callback on_success, Callback on_failure);

		/* removes the request, then calls the callback it held */
		void _end_request(Depot_path const &, Type, bool success,
		                  Genode::String<256> const &state);

		void _destroy(Request &request) { Genode::destroy(_heap, &request); }

	protected:

		/* may this path be requested as an archive of 'type' */
		static bool _valid_download_path(Depot_path const &path, Type type);

	public:

		Depot_installer(Genode::Env &env, Arch const &arch,
		                unsigned depot_download_requests_max);

		~Depot_installer() { clear_requests(); }

		Depot_installer(Depot_installer const &) = delete;
		Depot_installer &operator = (Depot_installer const &) = delete;

		void install_package(Depot_path const &path, Callback on_success, Callback on_failure)
		{
			_install(path, Type::PKG, on_success, on_failure);
		}

		void install_image(Depot_path const &path, Callback on_success, Callback on_failure)
		{
			_install(path, Type::IMAGE, on_success, on_failure);
		}

		/* publish the pending requests */
		void trigger_installation();

		/* drop every pending request without calling back */
		void clear_requests();

		bool requests_pending() const
		{
			bool any = false;
			_requests.for_each([&] (Request const &) { any = true; });
			return any;
		}

		/* whether a request of 'path' is pending */
		bool requested(Depot_path const &path) const { return _requests.exists(path); }

		/*
		 * True if the download state, as last read, lists the archive
		 * 'path' of 'type' as done. The ROM is not updated for this.
		 */
		bool installed(Depot_path const &path, Type type) const;

		bool package_installed(Depot_path const &path) const
		{
			return installed(path, Type::PKG);
		}
};
