// The choice of a broker workspace for a simulated portfolio when more than one broker is connected.
import { Check, ChartPie, LoaderCircle, X } from "lucide-react";
import type { BrokerType } from "../../engine";
import { portfolioChoiceCopy } from "../../i18n/copy";
import { ModalFrame } from "../shared/ModalFrame";

const brokerOrder: readonly BrokerType[] = ["ibkr", "longbridge"];
const brokerLabels: Record<BrokerType, string> = { ibkr: "IBKR", longbridge: "Longbridge" };

export function PortfolioBrokerChoiceDialog(props: {
  accountReady: Record<BrokerType, boolean>;
  connectedBrokers: Record<BrokerType, boolean>;
  locale: string;
  onClose: () => void;
  onSelect: (broker: BrokerType) => void;
}) {
  const text = props.locale === "en" ? portfolioChoiceCopy.en : portfolioChoiceCopy["zh-CN"];
  return (
    <ModalFrame role="dialog" className="portfolio-broker-choice-dialog" labelledBy="portfolio-broker-choice-title" onClose={props.onClose}>
      <div className="dialog-header">
        <div className="dialog-icon">
          <ChartPie size={20} aria-hidden="true" />
        </div>
        <div>
          <h2 id="portfolio-broker-choice-title">{text.title}</h2>
          <small>{text.subtitle}</small>
        </div>
        <button type="button" className="close-button" aria-label={text.close} title={text.close} onClick={props.onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <div className="dialog-body portfolio-broker-choice-body">
        <p>{text.detail}</p>
        <div className="portfolio-broker-options broker-choice-grid">
          {brokerOrder
            .filter((broker) => props.connectedBrokers[broker])
            .map((broker) => {
              const ready = props.accountReady[broker];
              return (
                <button key={broker} type="button" className="secondary-button" data-broker={broker} onClick={() => props.onSelect(broker)}>
                  <span className="portfolio-broker-option-icon">
                    {ready ? <Check size={16} aria-hidden="true" /> : <LoaderCircle className="refresh-spinning" size={16} aria-hidden="true" />}
                  </span>
                  <strong>{brokerLabels[broker]}</strong>
                  <small>{ready ? text.ready : text.loading}</small>
                </button>
              );
            })}
        </div>
      </div>
      <div className="dialog-footer">
        <button type="button" className="secondary-button" onClick={props.onClose}>
          {text.cancel}
        </button>
      </div>
    </ModalFrame>
  );
}
