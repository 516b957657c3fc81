import { LinearProgress } from './controls/Progress';
import StatusColumn from './StatusColumn';

export default function LaunchingScreen() {
  return (
    <StatusColumn heading="Launching...">
      <LinearProgress />
    </StatusColumn>
  );
}
