// The names the page shell shows for each broker.
import type { BrokerType } from "../engine";

export const brokerLabels: Record<BrokerType, string> = { ibkr: "IBKR", longbridge: "Longbridge" };
export const brokerFullNames: Record<BrokerType, string> = { ibkr: "Interactive Brokers", longbridge: "Longbridge" };
