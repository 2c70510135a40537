/*
 * The LTE modem's state, from ModemManager's command-line client
 *
 *   <lte_state modem="0" state="connected" connected="yes" registration="home"
 *              operator="Example" operator_code="26201" access_technologies="lte"
 *              signal_quality="71" manufacturer="Quectel" model="EC25"/>
 *
 * "mmcli -L -J" lists the modems, "mmcli -m <n> -J" describes the first.
 * Values mmcli does not know ("--") are left out. Without ModemManager or a
 * modem there is no document; the reason is logged when it changes.
 */

#pragma once

#include "host_files.h"
#include "../common/child_process.h"

#include <genode/log.h>
#include <json-c/json.h>

#include <memory>
#include <optional>
#include <string>

namespace Device_state { class Modem; }


/* Turns two runs of mmcli into one XML document: the list yields the first modem's number, and
   that number selects the description the attributes are picked from. Both runs go through _ask,
   which reduces every failure to an empty result and a logged reason, so document() just returns
   early. Each run may take up to _timeout_ms, and the caller waits for it. */
class Device_state::Modem
{
	private:

		std::string const _mmcli;
		int         const _timeout_ms;
		std::string       _reported { };   /* the last reason or modem logged */

		using Json = std::unique_ptr<json_object, decltype(&json_object_put)>;

		/* Success is said here as well, so a failure that returns after a working round is logged
		   again, while the same failure in successive rounds is logged once. */
		void _say(std::string const &what)
		{
			if (what != _reported) Genode::log(what.c_str());
			_reported = what;
		}

		/* mmcli's JSON answer to 'args', or nothing (the reason logged) */
		std::optional<Json> _ask(std::vector<std::string> args)
		{
			args.insert(args.begin(), _mmcli);
			Linux::Command_result result;
			try { result = Linux::run_command(args, _timeout_ms); }
			catch (Linux::Child_process::Start_failed const &e) {
				_say("no ModemManager ('" + _mmcli + "' cannot be run: " + e.reason + "), no lte_state");
				return std::nullopt;
			}
			/* Checked before the exit status, so that a timeout is logged as such and not as the
			   way the child ended. */
			if (result.timed_out) {
				_say("ModemManager did not answer within " + std::to_string(_timeout_ms)
				     + " ms, no lte_state");
				return std::nullopt;
			}
			if (!result.exited_with(0)) {
				/* One line of at most 200 bytes keeps the log entry short; if mmcli wrote nothing,
				   the wait status stands in for it. */
				std::string const why = first_line(result.err).substr(0, 200);
				_say("ModemManager not available (" + (why.empty()
				     ? "mmcli ended with " + Linux::describe_wait_status(result.wait_status) : why)
				     + "), no lte_state");
				return std::nullopt;
			}
			/* The pointer owns the whole tree; objects looked up inside it are borrowed and end
			   with it. */
			Json json(json_tokener_parse(result.out.c_str()), &json_object_put);
			if (!json || !json_object_is_type(json.get(), json_type_object)) {
				_say("mmcli gave no JSON object, no lte_state");
				return std::nullopt;
			}
			return json;
		}

		/* the string at 'path' (members, then an array's strings joined by ",") */
		static std::string _text(json_object *o, std::initializer_list<char const *> path)
		{
			/* 'o' is both the object searched and the place for the member found, so each key
			   descends one level: "generic", "signal-quality", "value" ends at "71". A missing
			   member ends the walk with "". */
			for (char const *key : path)
				if (!o || !json_object_object_get_ex(o, key, &o)) return "";
			/* json-c represents a JSON null as a null pointer, so a member can be found and still
			   have no object. */
			if (!o) return "";
			std::string text;
			if (json_object_is_type(o, json_type_array)) {
				/* ["lte","5gnr"] becomes "lte,5gnr"; elements that are not strings are skipped. */
				for (size_t i = 0; i < json_object_array_length(o); i++) {
					json_object *e = json_object_array_get_idx(o, i);
					if (!json_object_is_type(e, json_type_string)) continue;
					text += (text.empty() ? "" : ",") + std::string(json_object_get_string(e));
				}
			} else if (json_object_is_type(o, json_type_string))
				text = json_object_get_string(o);
			return text == "--" ? "" : text;
		}

	public:

		Modem(std::string const &mmcli, int timeout_ms)
		: _mmcli(mmcli), _timeout_ms(timeout_ms) { }

		std::optional<std::string> document()
		{
			auto const list = _ask({ "-L", "-J" });
			if (!list) return std::nullopt;

			/* "/org/freedesktop/ModemManager1/Modem/<n>": the number is what -m takes */
			std::string const path = _text(list->get(), { "modem-list" });
			std::string const first = path.substr(0, path.find(','));
			std::string const prefix = "/org/freedesktop/ModemManager1/Modem/";
			std::string const index = first.rfind(prefix, 0) == 0 ? first.substr(prefix.size()) : "";
			/* The rest becomes an argument of mmcli, so only digits pass: ".../Modem/3" gives "3",
			   whereas ".../Modem/0 -x" is refused for its blank and letter. */
			if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) {
				_say(first.empty() ? "no modem, no lte_state"
				                   : "unknown modem path '" + attribute_text(first) + "', no lte_state");
				return std::nullopt;
			}

			/* 'info' has to outlive the generator below, since 'modem' points into its tree. */
			auto const info = _ask({ "-m", index, "-J" });
			if (!info) return std::nullopt;
			json_object *modem = nullptr;
			if (!json_object_object_get_ex(info->get(), "modem", &modem)) {
				_say("mmcli described no modem, no lte_state");
				return std::nullopt;
			}

			std::string const state = _text(modem, { "generic", "state" });
			std::string const model = _text(modem, { "generic", "model" });
			_say("lte_state of modem " + index + " (" + attribute_text(model) + ")");

			/* This function may run more than once, as xml_document starts over with a doubled
			   buffer when the text does not fit; it must therefore only read. */
			return xml_document("lte_state", [&] (Genode::Xml_generator &xml) {
				auto attribute = [&] (char const *name, std::string const &value) {
					std::string const text = attribute_text(value);
					if (!text.empty()) xml.attribute(name, text.c_str());
				};
				attribute("modem", index);
				attribute("state", state);
				/* Any other state, even a missing one, gives "no", so this attribute is present in
				   every document. */
				attribute("connected", state == "connected" ? "yes" : "no");
				attribute("registration",        _text(modem, { "3gpp", "registration-state" }));
				attribute("operator",            _text(modem, { "3gpp", "operator-name" }));
				attribute("operator_code",       _text(modem, { "3gpp", "operator-code" }));
				attribute("access_technologies", _text(modem, { "generic", "access-technologies" }));
				attribute("signal_quality",      _text(modem, { "generic", "signal-quality", "value" }));
				attribute("manufacturer",        _text(modem, { "generic", "manufacturer" }));
				attribute("model",               model);
			});
		}
};
