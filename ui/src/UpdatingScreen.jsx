import { LinearProgress } from './controls/Progress';
import StatusColumn, { STATUS_HEADING_ID } from './StatusColumn';

// While the archive downloads, launcherUpdateDownload says whether its size
// is known and holds the line under the message (bytes of the total, rate,
// time left), worded by the back end with the update's other texts. Without
// a size there is no share to fill, so the bar sweeps instead.
export default function UpdatingScreen({ state }) {
  const download = state.launcherUpdateDownload ?? {};
  const sizeUnknown = download.sizeKnown === false;
  return (
    <StatusColumn heading="Updating">
      <LinearProgress
        value={sizeUnknown ? undefined : (state.launcherUpdateProgress ?? 0)}
        labelledBy={STATUS_HEADING_ID}
      />
      <p className="status-message" aria-live="polite">
        {state.launcherUpdateMessage}
      </p>
      {download.text ? <p className="status-detail download-detail">{download.text}</p> : null}
    </StatusColumn>
  );
}
