/*
 * Containment of failures that leave a handler or an MQTT callback
 *
 * The code that detected the failure has logged its error already; this
 * adds one line naming what was abandoned, and the agent goes on, so a
 * failed state step is simply taken again at the next tick.
 */

#pragma once

#include <genode/log.h>

#include <cloudlink/json.h>
#include <cloudlink/mqtt_client.h>

#include "azure.h"
#include "device_twin.h"

namespace Azure_iot_agent {

	enum class Json_errors { CONTAIN, PASS_TO_MQTT_CLIENT };

	/*
	 * A JSON error in a message callback is the MQTT client's to report
	 * ("failed to parse MQTT payload '...'"), so message callbacks pass it on.
	 */
	template <typename FN>
	void contain(char const *what, FN const &fn, Json_errors json = Json_errors::CONTAIN)
	{
		try { fn(); }
		catch (Azure::Device_twin::Exception const &e) {
			Genode::error(what, " failed: ", e.message); }
		catch (Azure::Exception const &) {
			Genode::error(what, " failed: Azure SDK error"); }
		catch (MQTT::Exception const &) {
			Genode::error(what, " failed: MQTT error"); }
		catch (JSON::Exception const &) {
			if (json == Json_errors::PASS_TO_MQTT_CLIENT) throw;
			Genode::error(what, " failed: JSON error"); }
		catch (Genode::Exception const &) {
			Genode::error(what, " failed: exception"); }
	}
}
