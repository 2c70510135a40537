/*
 * Desired properties: depot requests, the deploy file and config reports
 */

#include <genode/log.h>

#include <vector>

#include "with_main.h"

using namespace Azure_iot_agent;



namespace {

	// Puts the desired properties of the device twin into effect. A twin response is parsed in
	// _on_twin_response and stored by _take_twin_response, after which _apply_desired_properties
	// replaces the depot requests, writes the deploy file and generates the config reports.
	// Packages that finish later come back through package_installed, which may write the deploy
	// file again. These steps share _device_twin.desired and the download state last read by the
	// depot installer.
	void ignore_archive(Management::Depot_archive const &) { }

	// The installer takes plain function pointers, which cannot carry an object, so the Main
	// object is reached through with_main.
	void package_installed(Management::Depot_archive const &archive)
	{
		with_main("package installation", [&] (Main &main) {
			main._on_install_package_success(archive); });
	}

	auto deploy_start_nodes(std::vector<Management::Slice> const &slices)
	{
		return [&slices] (Genode::Xml_generator &xml) {
			for (Management::Slice const &slice : slices)
				xml.node("start", [&] {
					Management::Deploy_file::write_start_node(xml, slice); }); };
	}
}


template <typename FN>
void Main::_for_each_image(FN const &fn)
{
	JSON::Object const &desired = _device_twin.desired;

	if (!desired.has("installation"))
		return;

	JSON::Object const installation = desired.get("installation");
	if (installation.type() != json_type_object) {
		Genode::warning("ignoring malformed \"installation\" (not an object)");
		return;
	}

	if (!installation.has("image"))
		return;

	JSON::Object const images = installation.get("image");
	if (images.type() != json_type_array) {
		Genode::warning("ignoring malformed \"image\" (not an array)");
		return;
	}

	unsigned const count = images.length();
	for (unsigned i = 0; i < count; i++) {
		JSON::Object const image = images.at(i);
		if (image.type() != json_type_object) {
			Genode::warning("ignoring malformed \"image\" entry (not an object)");
			continue;
		}

		Management::Depot_path path { };
		try { path = image.string_value<100>("path"); }
		catch (JSON::Exception const &) {
			Genode::warning("ignoring malformed \"image\" entry");
			continue;
		}
		fn(path);
	}
}


void Main::_on_twin_response(MQTT::Topic const &topic, JSON::Object const &payload)
{
	az_iot_hub_client_twin_response response { };
	Azure::check(az_iot_hub_client_twin_parse_received_topic(
	                 &_hub_client->client, Azure::span(topic), &response),
	             "parse twin response");

	_take_twin_response(response, payload);
}


void Main::_take_twin_response(az_iot_hub_client_twin_response const &response,
                               JSON::Object const &payload)
{
	uint32_t const status = Azure::status_code(response.status);
	if (status >= 400) {
		Genode::error("Azure: invalid IoT status code: ", status);
		_device_twin.patch_failed(Azure::text<Name>(response.request_id), status);
		return;
	}

	try {
		switch (response.response_type) {

		case AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_GET:
		{
			JSON::Object desired;
			try { desired = payload.get("desired"); }
			catch (JSON::Exception const &) {
				throw Azure::Device_twin::Exception("missing 'desired' properties"); }

			/*
			 * The twin is read again at each reconnection: applying an
			 * unchanged document would only drop and repeat the depot
			 * requests and reset the reported download state. What it
			 * calls for is restored where it is missing instead.
			 */
			if (_device_twin.applied_already(desired)) {
				Genode::log("desired properties unchanged");
				_device_twin.received = true;
				_device_twin.compare_reported(payload.has("reported")
				                              ? payload.get("reported") : JSON::Object());
				_restore_desired_properties();
				return;
			}
			_device_twin.desired = desired;
			break;
		}

		case AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_DESIRED_PROPERTIES:
			/* a patch replaces the whole document, nothing is merged */
			_device_twin.desired = payload;
			break;

		case AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_REPORTED_PROPERTIES:
			_device_twin.received = true;
			return;

		default:
			throw Azure::Device_twin::Exception("invalid twin response type");
		}
	}
	catch (Azure::Device_twin::Exception const &e) {
		Genode::error("failed to update device twin: ", e.message);
		_device_twin.received = true;
		return;
	}

	_device_twin.received = true;

	_apply_desired_properties();
}


void Main::_apply_desired_properties()
{
	if (!_depot_installer.constructed())
		return;

	Management::Depot_installer &depot = *_depot_installer;

	/* a document that fails half-way is applied again when it is read again */
	_device_twin.applied = false;

	depot.clear_requests();

	_for_each_image([&] (Management::Depot_path const &path) {
		depot.install_image(path, ignore_archive, ignore_archive); });

	Management::for_each_start_entry(_device_twin.desired, "dynamic",
		[&] (Management::Slice const &slice) {
			depot.install_package(slice.pkg, package_installed, ignore_archive); });

	/* what was reported belongs to the previous requests */
	JSON::Object empty;
	empty.set("@type", JSON::Object::string("empty"));
	_device_twin.report("download_state", empty);

	depot.trigger_installation();

	_write_deploy_file("dynamic");

	Genode::log("generating config reports");
	_nic_router_config_report.generate();
	_management_deploy_report.generate();
	_kvo_installer_report.generate();

	_device_twin.applied = true;
}


void Main::_restore_desired_properties()
{
	if (!_depot_installer.constructed())
		return;

	Management::Depot_installer &depot = *_depot_installer;
	using Type = Management::Depot_installer::Type;

	/* neither pending nor done: a download that failed, or had no room then */
	bool requested = false;
	auto request_missing = [&] (Management::Depot_path const &path, Type type, auto const &request) {
		if (depot.requested(path) || depot.installed(path, type))
			return;
		request();
		requested |= depot.requested(path);
	};

	_for_each_image([&] (Management::Depot_path const &path) {
		request_missing(path, Type::IMAGE, [&] {
			depot.install_image(path, ignore_archive, ignore_archive); }); });

	Management::for_each_start_entry(_device_twin.desired, "dynamic",
		[&] (Management::Slice const &slice) {
			request_missing(slice.pkg, Type::PKG, [&] {
				depot.install_package(slice.pkg, package_installed, ignore_archive); }); });

	if (requested)
		depot.trigger_installation();

	_deploy_file.update();
	std::vector<Management::Slice> const installed = _installed_start_entries("dynamic");
	auto const start_nodes = deploy_start_nodes(installed);

	/* deleted downstream, another base, a package done meanwhile */
	if (_deploy_file.holds(start_nodes))
		return;

	Genode::log("writing deploy file '", _deploy_file.name(), "'");
	_deploy_file.write(start_nodes);
}


std::vector<Management::Slice> Main::_installed_start_entries(char const *key)
{
	/*
	 * Walked once up front, so that a report that must grow and be
	 * generated again does not warn about malformed entries twice.
	 */
	std::vector<Management::Slice> installed { };
	Management::for_each_start_entry(_device_twin.desired, key,
		[&] (Management::Slice const &slice) {
			if (_depot_installer.constructed() && _depot_installer->package_installed(slice.pkg))
				installed.push_back(slice); });
	return installed;
}


void Main::_write_deploy_file(char const *key)
{
	Genode::log("writing deploy file '", _deploy_file.name(), "'");

	_deploy_file.update();

	std::vector<Management::Slice> const installed = _installed_start_entries(key);
	_deploy_file.write(deploy_start_nodes(installed));
}


// The installer removes a finished request before calling back. With two packages pending and
// nothing else, the first success therefore writes nothing and the second writes the file. The
// archive itself is not needed, as the file is rebuilt from the whole desired list.
void Main::_on_install_package_success(Management::Depot_archive const &)
{
	/* start the new packages only once nothing is pending any more */
	if (_depot_installer.constructed() && !_depot_installer->requests_pending())
		_write_deploy_file("dynamic");
}
