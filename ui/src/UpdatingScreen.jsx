import { LinearProgress } from './controls/Progress';
import StatusColumn, { STATUS_HEADING_ID } from './StatusColumn';

export default function UpdatingScreen({ state }) {
  return (
    <StatusColumn heading="Updating">
      <LinearProgress value={state.launcherUpdateProgress ?? 0} labelledBy={STATUS_HEADING_ID} />
      <p className="status-message" aria-live="polite">
        {state.launcherUpdateMessage}
      </p>
    </StatusColumn>
  );
}
