/*
 * A report that is submitted only when its document changed
 *
 * Its session opens with the first document, so a label never published
 * leaves its route without content (the reading ROM stays invalid).
 */

#pragma once

#include <genode/reconstructible.h>
#include <genode/reporter.h>

#include <string>

namespace Device_state { class State_report; }


class Device_state::State_report
{
	private:

		Genode::Env                           &_env;
		std::string const                      _label;
		Genode::Constructible<Genode::Reporter> _reporter { };
		std::string                            _last { };

	public:

		State_report(Genode::Env &env, std::string const &label) : _env(env), _label(label) { }

		/* true if 'document' differs from the last one and was submitted */
		bool update(std::string const &document)
		{
			if (_reporter.constructed() && document == _last) return false;
			if (!_reporter.constructed() || document.size() > _reporter->size()) {
				size_t const size = (document.size() / 4096 + 1) * 4096;
				_reporter.construct(_env, _label.c_str(), _label.c_str(), size);
				_reporter->enabled(true);
			}
			_reporter->report(document.data(), document.size());
			_last = document;
			return true;
		}
};
