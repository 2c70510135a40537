/*
 * Upload of the files of a directory to the IoT hub's blob storage
 */

#include <cstring>
#include <optional>

#include <dirent.h>
#include <malloc.h>
#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <json-c/json_object.h>

#include <genode/host_path.h>
#include <genode/reconstructible.h>
#include <genode/log.h>

#include "credential_paths.h"
#include "file_uploader.h"
#include "file_uploader_curl.h"
#include "file_uploader_directory.h"
#include "file_uploader_file.h"
#include "timestamp.h"

using namespace Cloudlink;

using Status = File_uploader::Status;

namespace {

	char const *const API_VERSION = "2020-03-13";

	/* SAS answers are a few hundred bytes */
	std::size_t const MAX_SAS_ANSWER = 64*1024;

	/*
	 * A transfer ends when less than a byte a second moved for a minute:
	 * stalled. A bound of the whole time would cut a large file on a slow
	 * but healthy link.
	 */
	long const LOW_SPEED_LIMIT  = 1;
	long const LOW_SPEED_TIME_S = 60;

	enum Kind : unsigned { SAS, PUT, NOTIFY };

	bool succeeded(Status status) { return status >= 200 && status <= 299; }

	/* libcurl writes unused response bodies to stdout unless told otherwise */
	size_t discard(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

	/* body of the SAS request: {"blobName":"<name>"} without spaces */
	Genode::String<1025> sas_request_body(File_uploader::Blob_name const &blob_name)
	{
		json_object *name = JSON::checked_alloc(::json_object_new_string(blob_name.string()));
		char const *quoted = ::json_object_to_json_string_ext(name,
			JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);

		Genode::String<1025> body { };
		if (quoted)
			body = Genode::String<1025>("{\"blobName\":", quoted, "}");
		::json_object_put(name);

		if (!quoted)
			JSON::raise("out of memory");
		return body;
	}

	/*
	 * Blob name as URI path: a blank or a quote of a file name is no URI
	 * character. Each element is percent-encoded, the "/" between them
	 * stays. False when libcurl runs out of memory.
	 */
	bool append_uri_path(Curl_library &curl, std::string &uri, char const *name)
	{
		for (;;) {
			char const *slash  = std::strchr(name, '/');
			size_t const length = slash ? size_t(slash - name) : std::strlen(name);

			/* libcurl takes a length of 0 as "up to the zero byte" */
			if (length > 0) {
				char *escaped = curl.easy_escape(nullptr, name, int(length));
				if (!escaped)
					return false;
				uri += escaped;
				curl.free_text(escaped);
			}
			if (!slash)
				return true;

			uri += '/';
			name = slash + 1;
		}
	}

	File_uploader::Blob_name blob_name(File_uploader::Path const &path)
	{
		char const *slash = std::strrchr(path.string(), '/');
		char const *name  = slash ? slash + 1 : path.string();

		return File_uploader::Blob_name(name, "_", timestamp("%Y%m%dT%H%M%SZ"));
	}

	/*
	 * Send buffer of the PUT's connection. The link's queue (a modem's) is
	 * shared with the MQTT session: what TCP puts in flight beyond the
	 * link's bandwidth times its round trip waits there, and the method
	 * answers wait behind it (3.3 s at 1 Mbit/s with the kernel's
	 * autotuning). The connection starts with a small buffer and grows it
	 * to twice the measured delivery rate times the smallest round trip, so
	 * a narrow link keeps a short queue and a fast one is not held back.
	 * SO_SNDBUF turns the autotuning off; the kernel doubles the value.
	 */
	int const MIN_SNDBUF = 8*1024;
	int const MAX_SNDBUF = 2*1024*1024;

	int put_socket_opened(void *put_socket, curl_socket_t fd, curlsocktype purpose)
	{
		if (purpose == CURLSOCKTYPE_IPCXN) {
			::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &MIN_SNDBUF, sizeof(MIN_SNDBUF));
			*static_cast<curl_socket_t *>(put_socket) = fd;
		}
		return CURL_SOCKOPT_OK;
	}

	/* once closed, the number may be another socket's, the MQTT client's among them */
	int put_socket_closed(void *put_socket, curl_socket_t fd)
	{
		curl_socket_t &known = *static_cast<curl_socket_t *>(put_socket);
		if (known == fd)
			known = CURL_SOCKET_BAD;
		return ::close(fd);
	}

	/* never smaller than now: a queue the upload built must not shrink the buffer */
	void adapt_sndbuf(curl_socket_t fd)
	{
		tcp_info info { };
		socklen_t length = sizeof(info);
		int current = 0;
		socklen_t current_length = sizeof(current);
		if (fd == CURL_SOCKET_BAD
		 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
		 || length < offsetof(tcp_info, tcpi_delivery_rate) + sizeof(info.tcpi_delivery_rate)
		 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &current_length) != 0)
			return;

		int const wanted = upload_send_buffer(info.tcpi_delivery_rate, info.tcpi_min_rtt,
		                                      MIN_SNDBUF, MAX_SNDBUF);
		if (wanted > current / 2)
			::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof(wanted));
	}

	/* PUT body straight from the file, never more than the announced size */
	struct Upload_source
	{
		Readonly_file       &file;
		off_t const          size;
		curl_socket_t const &socket;
		off_t                sent = 0;

		size_t read(char *buffer, size_t length)
		{
			adapt_sndbuf(socket);

			off_t  const remaining = size - sent;
			size_t const wanted    = (off_t)length < remaining ? length : (size_t)remaining;
			size_t const n         = file.read(buffer, wanted);
			sent += (off_t)n;
			if (n < wanted)
				throw Readonly_file::Read_exception();
			return n;
		}

		static size_t read_callback(char *buffer, size_t size, size_t nitems, void *data)
		{
			try {
				return static_cast<Upload_source *>(data)->read(buffer, size * nitems);
			} catch (...) { }

			Genode::error("failed to read file for transfer");
			return CURL_READFUNC_ABORT;
		}
	};
}


struct File_uploader::Outcome
{
	Status last          = 200;
	Status first_failure = 0;

	void add(Status status)
	{
		last = status;
		if (!succeeded(status) && !first_failure)
			first_failure = status;
	}

	bool go_on() const { return succeeded(last); }

	Status result() const { return first_failure ? first_failure : last; }
};


struct File_uploader::Transfer
{
	unsigned const kind;
	Curl_multi    &multi;
	Curl_request   request;
	bool           added = false;

	/* what libcurl reads while it sends: a POST body or a file */
	std::string                    body   { };
	std::unique_ptr<Readonly_file> file   { };
	std::optional<Upload_source>   source { };

	Transfer(unsigned kind, Curl_library &curl, Curl_multi &multi)
	: kind(kind), multi(multi), request(curl) { }

	/* libcurl reads the body from here while it sends, it keeps no copy */
	void post(Curl_library &curl, std::string const &text)
	{
		body = text;
		CURL *handle = request.handle();
		curl.easy_setopt(handle, CURLOPT_POST, 1L);
		curl.easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
		curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE, (long)body.size());
	}

	~Transfer() { if (added) multi.remove(request.handle()); }

	Transfer(Transfer const &) = delete;
	Transfer &operator = (Transfer const &) = delete;
};


struct File_uploader::Upload
{
	Path const path;
	Directory  directory { path };
	Outcome    outcome   { };
	Path       file      { };
	Url        sas_uri   { };

	/* the PUT connection's, written by libcurl's socket callbacks until 'multi' is gone */
	curl_socket_t put_socket = CURL_SOCKET_BAD;

	/* in this order, so that they go in the reverse one */
	Genode::Constructible<Curl_library> curl     { };
	Genode::Constructible<Curl_multi>   multi    { };
	Genode::Constructible<Transfer>     transfer { };

	Upload(Path const &path) : path(path) { }

	/* the next regular file into 'file', false once the entries are exhausted */
	bool find_file()
	{
		while (struct dirent const *entry = directory.next()) {

			/* links, directories and devices stay behind */
			if (directory.regular_file(*entry)) {
				file = Path(path, "/", entry->d_name);
				return true;
			}
		}
		return false;
	}
};


File_uploader::File_uploader(Genode::Env &env, char const *hub_host_name,
                             char const *device_id,
                             Genode::Signal_context_capability done_sigh)
:
	_env(env),
	_sas_request_url("https://", hub_host_name, "/devices/", device_id,
	                 "/files?api-version=", API_VERSION),
	_notification_url("https://", hub_host_name, "/devices/", device_id,
	                  "/files/notifications/?api-version=", API_VERSION),
	_done_sigh(done_sigh)
{ }


File_uploader::~File_uploader() { Libc::with_libc([&] { _upload.reset(); }); }


template <typename SETUP_FN>
bool File_uploader::_start(unsigned kind, char const *url,
                           std::initializer_list<char const *> headers,
                           SETUP_FN const &setup)
{
	Upload       &upload = *_upload;
	Curl_library &curl   = *upload.curl;

	upload.transfer.construct(kind, curl, *upload.multi);
	Transfer     &transfer = *upload.transfer;
	Curl_request &request  = transfer.request;

	/*
	 * libcurl copies every string option and may run out of memory doing
	 * so. A lost CA path would leave libcurl's built-in one in place.
	 */
	auto const configured = [&] {
		if (!request.valid() || !request.append_header("User-Agent: cloud_agent"))
			return false;
		for (char const *header : headers)
			if (!request.append_header(header))
				return false;

		CURL *handle = request.handle();
		return curl.easy_setopt(handle, CURLOPT_URL, url) == CURLE_OK
		    && curl.easy_setopt(handle, CURLOPT_FAILONERROR, 1L) == CURLE_OK
		    && curl.easy_setopt(handle, CURLOPT_CAINFO, (char const *)nullptr) == CURLE_OK
		    && curl.easy_setopt(handle, CURLOPT_CAPATH,  Platform::host_path(Azure::ca_path).string()) == CURLE_OK
		    && curl.easy_setopt(handle, CURLOPT_SSLCERT, Platform::host_path(Azure::cert_path).string()) == CURLE_OK
		    && curl.easy_setopt(handle, CURLOPT_SSLKEY,  Platform::host_path(Azure::key_path).string()) == CURLE_OK
		    && curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard) == CURLE_OK
		    && curl.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_LIMIT) == CURLE_OK
		    && curl.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_TIME_S) == CURLE_OK
		    && curl.easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers()) == CURLE_OK;
	};

	if (!configured()) {
		Genode::error("failed to initialize curl");
		upload.transfer.destruct();
		return false;
	}

	setup(request.handle(), transfer);

	if (!upload.multi->add(request.handle())) {
		upload.transfer.destruct();
		return false;
	}
	transfer.added = true;
	return true;
}


template <typename FN>
void File_uploader::_go_on(FN const &fn)
{
	/* an upload that stopped half-way would never answer, nor let another start */
	try { fn(); }
	catch (...) {
		Genode::error("log upload failed: ", Platform::current_exception_name().c_str());
		if (!_ended)
			_end(500);
	}
}


void File_uploader::transfer_done(CURL *handle, CURLcode code)
{
	Upload       &upload = *_upload;
	Curl_library &curl   = *upload.curl;

	if (code != CURLE_OK)
		Genode::error("curl failed: ", curl_failure(curl, code));

	long response = 0;
	if (curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response) != CURLE_OK)
		response = 0;

	/*
	 * No final answer: nothing at all (0), or only the interim
	 * "100 Continue" of an upload that broke off.
	 */
	Status const status = response < 200 ? 500 : Status(response & 0xffff);

	unsigned const kind = upload.transfer->kind;

	/* libcurl's words name neither the file nor a refusal its send error hid */
	if (kind == PUT && response >= 400)
		Genode::error("blob storage refused file '", upload.file, "' with HTTP ", response);
	else if (kind == PUT && code != CURLE_OK) {
		curl_off_t sent = 0;
		curl.easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
		Genode::error("upload of file '", upload.file, "' ended after ", (unsigned long long)sent,
		              " bytes without an answer of the blob storage");
	}
	upload.transfer->added = false;
	upload.transfer.destruct();

	_go_on([&] {
		switch (kind) {
		case SAS:    _on_sas_answer(status); break;
		case PUT:    upload.outcome.add(status); _notify(status); break;
		case NOTIFY: _add(status); break;
		}
	});
}



size_t File_uploader::_sas_response_chunk(char *data, size_t size, size_t nmemb, void *uploader)
{
	size_t const length = size * nmemb;

	/* nothing may unwind through libcurl */
	try {
		static_cast<File_uploader *>(uploader)->_on_sas_response_chunk(data, length);
	} catch (...) { }

	/* a piece that does not parse is no error of the transfer */
	return length;
}


void File_uploader::_on_sas_response_chunk(char const *data, size_t length)
{
	/*
	 * The parser starts afresh after a text that is no complete value, so
	 * an answer in several pieces is parsed again with the pieces so far.
	 */
	_unparsed.append(data, length);
	try {
		_response = _tokenizer.parse(_unparsed.data(), _unparsed.size());
		_unparsed.clear();
	}
	catch (JSON::Exception const &) {
		Genode::error("received invalid JSON response from Azure while uploading file!");

		/* far beyond any SAS answer, the next piece stands alone */
		if (_unparsed.size() > MAX_SAS_ANSWER)
			_unparsed.clear();
	}
}


void File_uploader::_add(Status status)
{
	_upload->outcome.add(status);
	_next_file();
}


void File_uploader::_next_file()
{
	Upload &upload = *_upload;
	try {
		if (upload.outcome.go_on() && upload.find_file()) {
			_request_sas();
			return;
		}

		/* after the first failure the rest is only read */
		while (upload.directory.next()) { }
		_end(upload.outcome.result());
	}
	catch (Directory::Iterate_exception const &e) {
		Genode::error("failed to iterate directory '", upload.path, "': ", ::strerror(e.error));
		_end(500);
	}
}


void File_uploader::_request_sas()
{
	/* a 200 answer that never parses must fail at the SAS URI */
	_response = JSON::Object();

	bool started = false;
	try {
		Blob_name const name = blob_name(_upload->file);
		std::string const body = sas_request_body(name).string();

		started = _start(SAS, _sas_request_url.string(),
		                 { "Content-Type: application/json", "Accept: application/json" },
		                 [&] (CURL *handle, Transfer &transfer) {
			Curl_library &curl = *_upload->curl;
			transfer.post(curl, body);
			curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, _sas_response_chunk);
			curl.easy_setopt(handle, CURLOPT_WRITEDATA, this);

			Genode::log("requesting SAS URI for uploading file '", name,
			            "' to blob storage");
		});
	}
	catch (JSON::Exception const &) { /* json-c ran out of memory, the model has logged it */ }

	if (!started)
		_on_sas_answer(500);
}


void File_uploader::_on_sas_answer(Status status)
{
	/* an unfinished answer must not leak into the next one */
	_unparsed.clear();
	_unparsed.shrink_to_fit();

	Upload &upload = *_upload;

	/* a SAS answer counts only as 200, no other success carries one */
	upload.outcome.add(status);
	if (status != 200) {
		_next_file();
		return;
	}

	Status const constructed = _construct_sas_uri(upload.sas_uri);
	if (!succeeded(constructed)) {
		_add(constructed);
		return;
	}
	_put_file();
}


File_uploader::Status File_uploader::_construct_sas_uri(Url &uri)
{
	try {
		Url const host_name      = _response.string_value<2048>("hostName");
		Url const container_name = _response.string_value<2048>("containerName");
		Url const blob_name      = _response.string_value<2048>("blobName");
		Url const sas_token      = _response.string_value<2048>("sasToken");

		std::string path { };
		if (!append_uri_path(*_upload->curl, path, blob_name.string())) {
			Genode::error("failed to construct SAS URI");
			return 500;
		}

		/* the token brings its own '?' */
		uri = Url("https://", host_name, "/", container_name, "/", path.c_str(), sas_token);
		return 200;
	}
	catch (JSON::Exception const &) {
		Genode::error("failed to construct SAS URI");
		return 500;
	}
}


void File_uploader::_put_file()
{
	Upload     &upload = *_upload;
	Path const &path   = upload.file;

	/* a failed upload counts even when the hub takes its notification */
	auto const failed = [&] { upload.outcome.add(500); _notify(500); };

	std::unique_ptr<Readonly_file> file { };
	off_t size = 0;
	try {
		file = std::make_unique<Readonly_file>(path.string());
		size = file->size();
	}
	catch (Readonly_file::Open_exception const &) {
		Genode::error("failed to open file '", path, "' for transfer");
		failed();
		return;
	}
	catch (Readonly_file::Read_exception const &) {
		Genode::error("failed to determine size of file '", path, "'");
		failed();
		return;
	}

	bool const started = _start(PUT, upload.sas_uri.string(), { "x-ms-blob-type: BlockBlob" },
	                            [&] (CURL *handle, Transfer &transfer) {
		Curl_library &curl = *upload.curl;
		transfer.file = std::move(file);
		transfer.source.emplace(Upload_source { .file = *transfer.file, .size = size,
		                                       .socket = upload.put_socket });
		curl.easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, put_socket_opened);
		curl.easy_setopt(handle, CURLOPT_SOCKOPTDATA, &upload.put_socket);
		curl.easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, put_socket_closed);
		curl.easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &upload.put_socket);
		curl.easy_setopt(handle, CURLOPT_UPLOAD, 1L);
		curl.easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, (curl_off_t)size);
		curl.easy_setopt(handle, CURLOPT_READFUNCTION, Upload_source::read_callback);
		curl.easy_setopt(handle, CURLOPT_READDATA, &*transfer.source);

		Genode::log("uploading file at '", path, "' to blob storage");
	});

	if (!started)
		failed();
}


void File_uploader::_notify(Status upload_status)
{
	bool const success = succeeded(upload_status);

	bool started = false;
	try {
		JSON::Object body { };
		try { body.set("correlationId", _response.get("correlationId")); }
		catch (JSON::Exception const &) {
			_add(500);
			return;
		}

		body.set("isSuccess",  JSON::Object::boolean(success));
		body.set("statusCode", JSON::Object::int64(upload_status));
		body.set("statusDescription", JSON::Object::string(success
		         ? "File uploaded successfully" : "File upload failed"));

		std::string const text = body.text();

		started = _start(NOTIFY, _notification_url.string(), { "Content-Type: application/json" },
		                 [&] (CURL *, Transfer &transfer) {
			transfer.post(*_upload->curl, text);

			Genode::log("notifying IoT Hub of file upload, response code was ",
			            (unsigned)upload_status);
		});
	}
	catch (JSON::Exception const &) { /* json-c ran out of memory, the model has logged it */ }

	if (!started)
		_add(500);
}


std::optional<File_uploader::Status> File_uploader::start(char const *directory_path)
{
	Path const path { directory_path };

	Genode::log("uploading every file in directory '", path, "'");

	/* libcurl is mapped only once there is something to send */
	auto const ended = [&] (Status status) {
		_release();
		return std::optional<Status>(status);
	};

	try {
		_upload = std::make_unique<Upload>(path);
		if (!_upload->find_file())
			return ended(200);

		_upload->curl.construct();
		_upload->multi.construct(_env, *_upload->curl, static_cast<Curl_multi::Done_handler &>(*this));
	}
	catch (Directory::Open_exception const &e) {
		Genode::error("failed to open directory '", path, "': ", ::strerror(e.error));
		return ended(500);
	}
	catch (Directory::Iterate_exception const &e) {
		Genode::error("failed to iterate directory '", path, "': ", ::strerror(e.error));
		return ended(500);
	}
	catch (Curl_library::Load_failed const &) { return ended(500); }
	catch (Curl_multi::Init_failed   const &) { return ended(500); }

	_go_on([&] { _request_sas(); });
	return std::nullopt;
}


void File_uploader::_release()
{
	_upload.reset();

	/* what libcurl's libraries set up and freed stays with the process otherwise */
	::malloc_trim(0);
}


void File_uploader::_end(Status status)
{
	_result = status;
	_ended  = true;
	Genode::Signal_transmitter(_ended_handler).submit();
}


void File_uploader::_handle_ended()
{
	/* cancelled meanwhile */
	if (!_ended)
		return;

	_ended = false;
	Libc::with_libc([&] { _release(); });
	Genode::Signal_transmitter(_done_sigh).submit();
}

