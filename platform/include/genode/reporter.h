/*
 * Report sessions: publishing XML documents
 */
#pragma once

#include <memory>
#include <vector>
#include <genode/component.h>
#include <genode/xml_generator.h>
#include <genode/xml_node.h>

namespace Platform { struct Report_sink; }

namespace Genode {

	/*
	 * A report with a fixed buffer. It opens its session when enabled;
	 * reports of a disabled reporter are dropped.
	 */
	class Reporter
	{
		public:

			using Name = String<160>;

		private:

			Env                                   &_env;
			Name                                   _xml_name;
			Name                                   _label;
			size_t                                 _buffer_size;
			std::unique_ptr<Platform::Report_sink> _sink;

		public:

			Reporter(Env &env, char const *xml_name, char const *label = nullptr,
			         size_t buffer_size = 4096);
			~Reporter();

			Reporter(Reporter const &) = delete;
			Reporter &operator = (Reporter const &) = delete;

			void enabled(bool enabled);
			bool enabled() const { return _sink != nullptr; }

			Name name() const { return _label; }
			size_t size() const { return _buffer_size; }

			/* submits 'length' bytes; more than the buffer holds is an error */
			void report(void const *data, size_t length);

			/* submits an empty report */
			void clear();

			/* generates the document into the buffer and submits it */
			template <typename FN>
			void generate(FN const &fn)
			{
				std::vector<char> buf(_buffer_size);
				Genode::Xml_generator xml(buf.data(), buf.size(), _xml_name.string(), fn);
				report(buf.data(), xml.used());
			}

			struct Xml_generator
			{
				template <typename FN>
				Xml_generator(Reporter &reporter, FN const &fn) { reporter.generate(fn); }
			};
	};

	/*
	 * Memory a document is generated into. Large sizes are mapped apart
	 * from the heap and kept for the next document of about that size, so
	 * a large report is regenerated without page faults, and the memory
	 * goes back to the system once the documents are small again.
	 */
	class Report_scratch
	{
		private:

			char  *_base   = nullptr;
			size_t _size   = 0;
			bool   _mapped = false;

			void _allocate(size_t size);
			void _release();

		public:

			Report_scratch() { }
			~Report_scratch() { _release(); }

			Report_scratch(Report_scratch const &) = delete;
			Report_scratch &operator = (Report_scratch const &) = delete;

			/* at least 'size' bytes, and not far more; the content is not kept */
			void fit(size_t size);

			/* at least twice the size; the content is not kept */
			void grow();

			/* a document of 'used' bytes is done: keep only mapped scratch that fits it */
			void done(size_t used) { if (!_mapped || _size / 4 > used) _release(); }

			char  *base() const { return _base; }
			size_t size() const { return _size; }
	};

	/*
	 * A report that grows its buffer: starts at the initial size and, when
	 * a generation exceeds it, grows by 4096 bytes until the document fits.
	 * The submitted document ends with a line feed.
	 *
	 * The document is generated into scratch memory that doubles on
	 * overflow, so a large one costs O(n) instead of one generation per
	 * 4096 bytes; the buffer size is then the one the 4096-byte steps reach.
	 */
	class Expanding_reporter
	{
		public:

			using Node_type = String<64>;
			using Label     = String<160>;

			struct Initial_buffer_size { size_t value; };

		private:

			Node_type                              _type;
			Label                                  _label;
			size_t                                 _buffer_size;
			std::unique_ptr<Platform::Report_sink> _sink;
			Report_scratch                         _scratch { };
			size_t                                 _last_length = 0;

			/*
			 * Submits the first 'length' bytes of the scratch, the buffer
			 * grown by 4096-byte steps to fit them
			 */
			void _publish(size_t length);

		public:

			Expanding_reporter(Env &env, char const *type, char const *label,
			                   size_t initial_buffer_size = 4096);

			Expanding_reporter(Env &env, char const *type, char const *label,
			                   Initial_buffer_size size)
			: Expanding_reporter(env, type, label, size.value) { }

			template <size_t N, size_t M>
			Expanding_reporter(Env &env, String<N> const &type, String<M> const &label,
			                   size_t initial_buffer_size = 4096)
			: Expanding_reporter(env, type.string(), label.string(), initial_buffer_size) { }

			~Expanding_reporter();

			Expanding_reporter(Expanding_reporter const &) = delete;
			Expanding_reporter &operator = (Expanding_reporter const &) = delete;

			template <typename FN>
			void generate(FN const &fn)
			{
				size_t used = 0;
				/* sized by the last document: the buffer size never shrinks */
				_scratch.fit(_last_length ? _last_length : _buffer_size);
				for (;;) {
					try {
						{
							Genode::Xml_generator xml(_scratch.base(), _scratch.size(),
							                          _type.string(), fn);
							used = xml.used();
						}
						if (used + 1 > _scratch.size())
							throw Genode::Xml_generator::Buffer_exceeded();
						_scratch.base()[used++] = '\n';
						break;
					}
					catch (Genode::Xml_generator::Buffer_exceeded const &) {
						_scratch.grow();
					}
				}
				_publish(used);
			}

			/* publishes a copy of 'node' */
			void generate(Xml_node const &node);

			size_t buffer_size() const { return _buffer_size; }
	};
}
