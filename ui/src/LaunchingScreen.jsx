import { LinearProgress } from './controls/Progress';
import StatusColumn, { STATUS_HEADING_ID } from './StatusColumn';

export default function LaunchingScreen() {
  return (
    <StatusColumn heading="Launching...">
      <LinearProgress labelledBy={STATUS_HEADING_ID} />
    </StatusColumn>
  );
}
